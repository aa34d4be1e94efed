/* SPDX-License-Identifier: BSD-2-Clause */
/* Every field is copied with memcpy: the structures are packed and entries may sit at any
 * 8-byte offset. */
#include "tcmu/tcmu_ring_abi.h"

#include <linux/target_core_user.h>
#include <stddef.h>
#include <string.h>

/* Translates between the kernel's packed TCMU ring memory and the plain structs and integers the
   rest of the program uses. The size and offset functions give callers the numbers they need to
   check a range before passing a pointer in. On the handler's side, the mailbox gives head and
   tail, each entry's header gives its op and length, the command and its iovecs are read, a
   response is written over the request, and moving the tail hands the entry back. The remaining
   functions do the reverse, building mailbox and entries and reading responses. Nothing here
   checks bounds or keeps state. */
size_t tcmu_abi_mailbox_size(void) {
    return sizeof(struct tcmu_mailbox);
}

size_t tcmu_abi_entry_size(void) {
    return sizeof(struct tcmu_cmd_entry);
}

size_t tcmu_abi_iov_list_offset(void) {
    return offsetof(struct tcmu_cmd_entry, req.iov);
}

size_t tcmu_abi_iov_size(void) {
    return sizeof(struct iovec);
}

size_t tcmu_abi_sense_capacity(void) {
    return TCMU_SENSE_BUFFERSIZE;
}

/* A bit to test in the mailbox flags, not a length. */
uint16_t tcmu_abi_read_length_capability(void) {
    return TCMU_MAILBOX_FLAG_CAP_READ_LEN;
}

void tcmu_abi_read_mailbox(const unsigned char* map, struct tcmu_abi_mailbox* mailbox) {
    memcpy(&mailbox->version, map + offsetof(struct tcmu_mailbox, version), 2);
    memcpy(&mailbox->flags, map + offsetof(struct tcmu_mailbox, flags), 2);
    memcpy(&mailbox->cmdr_off, map + offsetof(struct tcmu_mailbox, cmdr_off), 4);
    memcpy(&mailbox->cmdr_size, map + offsetof(struct tcmu_mailbox, cmdr_size), 4);
    /* The kernel moves the head while the handler runs. */
    mailbox->cmd_head = __atomic_load_n(
        (const uint32_t*)(map + offsetof(struct tcmu_mailbox, cmd_head)), __ATOMIC_ACQUIRE);
    memcpy(&mailbox->cmd_tail, map + offsetof(struct tcmu_mailbox, cmd_tail), 4);
}

/* The release store makes the response bytes visible before the new tail. Write every response up
   to `tail` first, because the kernel takes the entries behind it as finished. */
void tcmu_abi_write_tail(unsigned char* map, uint32_t tail) {
    __atomic_store_n((uint32_t*)(map + offsetof(struct tcmu_mailbox, cmd_tail)), tail,
                     __ATOMIC_RELEASE);
}

/* One 32-bit word holds both values: the low three bits are the op, the rest the length, which
   works because lengths are multiples of 8. For example, 0x81 is op 1 with length 128. */
void tcmu_abi_read_header(const unsigned char* entry, uint32_t* op, uint32_t* length) {
    uint32_t len_op;
    memcpy(&len_op, entry + offsetof(struct tcmu_cmd_entry_hdr, len_op), 4);
    *op = len_op & TCMU_OP_MASK;
    *length = tcmu_hdr_get_len(len_op);
}

/* Meaningful for command entries only: a pad entry may be as short as its 8-byte header, and the
   request fields lie beyond that. Check the op with tcmu_abi_read_header first. */
void tcmu_abi_read_command(const unsigned char* entry, struct tcmu_abi_command* command) {
    tcmu_abi_read_header(entry, &command->op, &command->length);
    memcpy(&command->cmd_id, entry + offsetof(struct tcmu_cmd_entry, hdr.cmd_id), 2);
    memcpy(&command->iov_count, entry + offsetof(struct tcmu_cmd_entry, req.iov_cnt), 4);
    memcpy(&command->iov_bidi_count, entry + offsetof(struct tcmu_cmd_entry, req.iov_bidi_cnt), 4);
    memcpy(&command->iov_dif_count, entry + offsetof(struct tcmu_cmd_entry, req.iov_dif_cnt), 4);
    memcpy(&command->cdb_offset, entry + offsetof(struct tcmu_cmd_entry, req.cdb_off), 8);
}

/* The kernel stores an offset from the start of the mapped area in iov_base, so it is returned as
   a number and must not be dereferenced. `index` is not compared with the entry's iovec counts. */
void tcmu_abi_read_iov(const unsigned char* entry, uint32_t index, uint64_t* offset,
                       uint64_t* length) {
    struct iovec iov;
    memcpy(&iov, entry + offsetof(struct tcmu_cmd_entry, req.iov) + index * sizeof(struct iovec),
           sizeof iov);
    *offset = (uint64_t)(uintptr_t)iov.iov_base;
    *length = iov.iov_len;
}

/* Request and response share the same bytes of the entry, so the command and its iovecs must have
   been read before this call. */
void tcmu_abi_write_response(unsigned char* entry, uint8_t status, const uint8_t* sense,
                             size_t sense_length, int read_length_valid, uint32_t read_length) {
    unsigned char* uflags = entry + offsetof(struct tcmu_cmd_entry, hdr.uflags);
    unsigned char* sense_buffer = entry + offsetof(struct tcmu_cmd_entry, rsp.sense_buffer);
    memcpy(entry + offsetof(struct tcmu_cmd_entry, rsp.scsi_status), &status, 1);
    if (sense_length > TCMU_SENSE_BUFFERSIZE) {
        sense_length = TCMU_SENSE_BUFFERSIZE;
    }
    /* Clears what the request left there, so a short sense is followed by zeros. */
    memset(sense_buffer, 0, TCMU_SENSE_BUFFERSIZE);
    /* With length 0 `sense` is not touched and may be null. */
    if (sense_length > 0) {
        memcpy(sense_buffer, sense, sense_length);
    }
    if (read_length_valid) {
        *uflags |= TCMU_UFLAG_READ_LEN;
        memcpy(entry + offsetof(struct tcmu_cmd_entry, rsp.read_len), &read_length, 4);
    }
}

/* Changes only the header, so it also works on an entry whose body is not understood; the other
   flag bits stay set. */
void tcmu_abi_mark_unknown_op(unsigned char* entry) {
    entry[offsetof(struct tcmu_cmd_entry_hdr, uflags)] |= TCMU_UFLAG_UNKNOWN_OP;
}

/* Plain copies, the head included: nothing here orders them against entries written for another
   thread. */
void tcmu_abi_write_mailbox(unsigned char* map, const struct tcmu_abi_mailbox* mailbox) {
    memcpy(map + offsetof(struct tcmu_mailbox, version), &mailbox->version, 2);
    memcpy(map + offsetof(struct tcmu_mailbox, flags), &mailbox->flags, 2);
    memcpy(map + offsetof(struct tcmu_mailbox, cmdr_off), &mailbox->cmdr_off, 4);
    memcpy(map + offsetof(struct tcmu_mailbox, cmdr_size), &mailbox->cmdr_size, 4);
    memcpy(map + offsetof(struct tcmu_mailbox, cmd_head), &mailbox->cmd_head, 4);
    memcpy(map + offsetof(struct tcmu_mailbox, cmd_tail), &mailbox->cmd_tail, 4);
}

void tcmu_abi_write_command(unsigned char* entry, const struct tcmu_abi_command* command) {
    uint32_t len_op = 0;
    uint8_t flags = 0;
    /* Setting the length keeps the op bits already in the word, hence the start from 0. A length
       that is not a multiple of 8 would spill into the op bits. */
    tcmu_hdr_set_len(&len_op, command->length);
    len_op |= command->op & TCMU_OP_MASK;
    memcpy(entry + offsetof(struct tcmu_cmd_entry_hdr, len_op), &len_op, 4);
    memcpy(entry + offsetof(struct tcmu_cmd_entry, hdr.cmd_id), &command->cmd_id, 2);
    memcpy(entry + offsetof(struct tcmu_cmd_entry, hdr.kflags), &flags, 1);
    memcpy(entry + offsetof(struct tcmu_cmd_entry, hdr.uflags), &flags, 1);
    /* Other entries, such as an 8-byte pad, end after the header; writing request fields would
       overrun into the next entry. */
    if (command->op != TCMU_OP_CMD) {
        return;
    }
    memcpy(entry + offsetof(struct tcmu_cmd_entry, req.iov_cnt), &command->iov_count, 4);
    memcpy(entry + offsetof(struct tcmu_cmd_entry, req.iov_bidi_cnt), &command->iov_bidi_count, 4);
    memcpy(entry + offsetof(struct tcmu_cmd_entry, req.iov_dif_cnt), &command->iov_dif_count, 4);
    memcpy(entry + offsetof(struct tcmu_cmd_entry, req.cdb_off), &command->cdb_offset, 8);
}

/* Counterpart of tcmu_abi_read_iov: the offset travels in the pointer field. */
void tcmu_abi_write_iov(unsigned char* entry, uint32_t index, uint64_t offset, uint64_t length) {
    struct iovec iov;
    iov.iov_base = (void*)(uintptr_t)offset;
    iov.iov_len = (size_t)length;
    memcpy(entry + offsetof(struct tcmu_cmd_entry, req.iov) + index * sizeof(struct iovec), &iov,
           sizeof iov);
}

/* read_length is copied whether or not it was set; it counts only when `uflags` has
   TCMU_UFLAG_READ_LEN. `sense` receives at most TCMU_SENSE_BUFFERSIZE bytes, and anything beyond
   that in the caller's buffer is left alone. */
void tcmu_abi_read_response(const unsigned char* entry, uint8_t* status, uint8_t* uflags,
                            uint32_t* read_length, uint8_t* sense, size_t sense_capacity) {
    memcpy(status, entry + offsetof(struct tcmu_cmd_entry, rsp.scsi_status), 1);
    memcpy(uflags, entry + offsetof(struct tcmu_cmd_entry, hdr.uflags), 1);
    memcpy(read_length, entry + offsetof(struct tcmu_cmd_entry, rsp.read_len), 4);
    if (sense_capacity > TCMU_SENSE_BUFFERSIZE) {
        sense_capacity = TCMU_SENSE_BUFFERSIZE;
    }
    memcpy(sense, entry + offsetof(struct tcmu_cmd_entry, rsp.sense_buffer), sense_capacity);
}
