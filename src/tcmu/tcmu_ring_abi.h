// SPDX-License-Identifier: BSD-2-Clause
/* The kernel's TCMU ring layout (mailbox, command entries, responses), reached through plain
 * functions. The kernel header cannot be included in C++ (its struct iovec clashes with the C
 * library's, and it converts an int to an enum implicitly), so only tcmu_ring_abi.c includes it.
 * Callers check that every offset they pass lies inside the mapped area. */
#ifndef MIRVOS_TCMU_RING_ABI_H
#define MIRVOS_TCMU_RING_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { tcmu_abi_op_pad = 0, tcmu_abi_op_command = 1 };

struct tcmu_abi_mailbox {
    uint16_t version;
    uint16_t flags;
    uint32_t cmdr_off;
    uint32_t cmdr_size;
    uint32_t cmd_head;
    uint32_t cmd_tail;
};

struct tcmu_abi_command {
    uint32_t op;
    uint32_t length; /* of the whole entry, a multiple of 8 */
    uint16_t cmd_id;
    uint32_t iov_count;
    uint32_t iov_bidi_count;
    uint32_t iov_dif_count;
    uint64_t cdb_offset; /* from the start of the mapped area */
};

size_t tcmu_abi_mailbox_size(void);
/* The smallest command entry (its response included), where its iovec list starts, and the
 * size of one iovec. */
size_t tcmu_abi_entry_size(void);
size_t tcmu_abi_iov_list_offset(void);
size_t tcmu_abi_iov_size(void);
size_t tcmu_abi_sense_capacity(void);
uint16_t tcmu_abi_read_length_capability(void);

/* The handler's side. */
void tcmu_abi_read_mailbox(const unsigned char* map, struct tcmu_abi_mailbox* mailbox);
void tcmu_abi_write_tail(unsigned char* map, uint32_t tail);
/* The op and length of the entry header (8 bytes). */
void tcmu_abi_read_header(const unsigned char* entry, uint32_t* op, uint32_t* length);
void tcmu_abi_read_command(const unsigned char* entry, struct tcmu_abi_command* command);
void tcmu_abi_read_iov(const unsigned char* entry, uint32_t index, uint64_t* offset,
                       uint64_t* length);
/* Status, sense and, when read_length_valid, the number of data-in bytes (TCMU_UFLAG_READ_LEN). */
void tcmu_abi_write_response(unsigned char* entry, uint8_t status, const uint8_t* sense,
                             size_t sense_length, int read_length_valid, uint32_t read_length);
void tcmu_abi_mark_unknown_op(unsigned char* entry);

/* The kernel's side, for rings built in memory by the tests. */
void tcmu_abi_write_mailbox(unsigned char* map, const struct tcmu_abi_mailbox* mailbox);
void tcmu_abi_write_command(unsigned char* entry, const struct tcmu_abi_command* command);
void tcmu_abi_write_iov(unsigned char* entry, uint32_t index, uint64_t offset, uint64_t length);
void tcmu_abi_read_response(const unsigned char* entry, uint8_t* status, uint8_t* uflags,
                            uint32_t* read_length, uint8_t* sense, size_t sense_capacity);

#ifdef __cplusplus
}
#endif

#endif
