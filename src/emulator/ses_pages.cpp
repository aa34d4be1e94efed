// SPDX-License-Identifier: BSD-2-Clause
#include "emulator/ses_pages.h"

#include <algorithm>
#include <span>
#include <string_view>

namespace {

// Builds the diagnostic pages of an emulated enclosure from its unit description.
// ses_diagnostic_page returns a replayed page if the unit has one for the code; otherwise it
// builds the page, for the element-based pages from the result of group_elements. The
// configuration, status and descriptor pages walk the same groups in the same order, which is what
// lets a reader match their entries by position. ses_elements_problem measures those three pages
// without building them, so its sums must follow any change in their layout.
struct type_group {
    std::uint8_t subenclosure = 0;
    std::uint8_t element_type = 0;
    std::span<const ses_element_description* const> elements; // in element_groups::order
};

// The groups, and the elements in the groups' order, which the groups' spans view: moved, never
// copied.
struct element_groups {
    std::vector<type_group> groups;
    // Points into the unit's own elements, so the unit must outlive this and its element list must
    // not change meanwhile.
    std::vector<const ses_element_description*> order;
};

// Groups by subenclosure (the primary first, then the secondary ones by identifier) and within a
// subenclosure by type, in the order in which each type first appears. The elements are counted
// per group first and then placed once, so that no group's list grows piece by piece.
element_groups group_elements(const emulated_unit& unit) {
    struct found_group {
        std::uint8_t subenclosure, element_type;
        std::size_t count;
    };
    std::vector<found_group> found;
    // Returns the index of the group for this pair and adds an empty one when there is none.
    // Indexes stay valid because found only grows and is not reordered; sorting is done on rank
    // instead.
    const auto group_of = [&found](std::uint8_t subenclosure, std::uint8_t type) {
        for (std::size_t g = 0; g < found.size(); ++g) {
            if (found[g].subenclosure == subenclosure && found[g].element_type == type) {
                return g;
            }
        }
        found.push_back({subenclosure, type, 0});
        return found.size() - 1;
    };
    const auto& elements = unit.elements;
    std::vector<std::size_t> group_of_element(elements.size());
    std::size_t last = 0;
    for (std::size_t k = 0; k < elements.size(); ++k) {
        const auto& element = elements[k];
        // Elements of one type mostly follow each other: the last group is tried first.
        if (k == 0 || found[last].subenclosure != element.subenclosure ||
            found[last].element_type != element.element_type) {
            // Also reached for the first element, when found is still empty and found[last] must
            // not be read.
            last = group_of(element.subenclosure, element.element_type);
        }
        group_of_element[k] = last;
        ++found[last].count;
    }
    // A labelled type without elements still appears, last, with zero possible elements.
    for (const auto& label : unit.type_labels) {
        const auto type = label.element_type;
        // The type is looked for in all subenclosures, so a label used only by a secondary one
        // adds nothing here. A new group goes to the primary and, after the sort below, follows
        // the primary's other groups rather than ending the whole list. Two labels of one type add
        // one group.
        if (std::none_of(found.begin(), found.end(),
                         [type](const found_group& g) { return g.element_type == type; })) {
            group_of(0, type);
        }
    }
    std::vector<std::size_t> rank(found.size());
    for (std::size_t g = 0; g < rank.size(); ++g) {
        rank[g] = g;
    }
    // The sort must be stable: groups of one subenclosure keep the order in which they were found.
    std::stable_sort(rank.begin(), rank.end(), [&found](std::size_t a, std::size_t b) {
        return found[a].subenclosure < found[b].subenclosure;
    });
    // start[g] is where group g begins in the final order. With counts 2, 3 and 1 for groups in
    // subenclosures 0, 1 and 0, rank is 0, 2, 1 and the starts are 0, 3 and 2.
    std::vector<std::size_t> start(found.size());
    std::size_t at = 0;
    for (const auto g : rank) {
        start[g] = at;
        at += found[g].count;
    }
    element_groups result;
    result.order.resize(elements.size());
    // A copy moves along as elements are placed, because start is still needed for the spans
    // below.
    auto next = start;
    for (std::size_t k = 0; k < elements.size(); ++k) {
        // Elements are visited in the unit's order, so they keep that order inside their group.
        result.order[next[group_of_element[k]]++] = &elements[k];
    }
    result.groups.reserve(found.size());
    for (const auto g : rank) {
        // The spans view the buffer of result.order, which therefore has its full size before this
        // point and must not be resized afterwards.
        result.groups.push_back({found[g].subenclosure, found[g].element_type,
                                 std::span<const ses_element_description* const>(result.order)
                                     .subspan(start[g], found[g].count)});
    }
    return result;
}

// The subenclosure identifiers in page order: 0 (primary) first, then the secondary ones.
std::vector<std::uint8_t> subenclosures(const std::vector<type_group>& groups) {
    // Comparing with the last identifier alone is enough only because the groups come sorted by
    // subenclosure: 0, 0, 2, 2, 5 gives 0, 2, 5. The primary is listed even when it has no groups.
    std::vector<std::uint8_t> ids = {0};
    for (const auto& group : groups) {
        if (group.subenclosure != ids.back()) {
            ids.push_back(group.subenclosure);
        }
    }
    return ids;
}

// The first label given for the type wins over the built-in name. The result is a view and owns no
// text.
std::string_view type_label(const emulated_unit& unit, std::uint8_t type) {
    for (const auto& label : unit.type_labels) {
        if (label.element_type == type) {
            return label.label;
        }
    }
    return ses_type_name(type);
}

// Overwrites two existing bytes, high byte first, and keeps only the low 16 bits of the value:
// 0x0123 becomes 01 23.
void put_u16_be(std::vector<std::uint8_t>& page, std::size_t offset, std::size_t value) {
    page[offset] = static_cast<std::uint8_t>(value >> 8);
    page[offset + 1] = static_cast<std::uint8_t>(value);
}

void put_u32_be(std::vector<std::uint8_t>& page, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        page[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
}

// Page header: page code, byte 1, page length (bytes after the first four), generation code.
constexpr std::size_t page_header_length = 8;

// Leaves the length at bytes 2-3 zero; finish_page must be called once everything has been
// appended.
std::vector<std::uint8_t> page_with_header(std::uint8_t code, std::uint32_t generation) {
    std::vector<std::uint8_t> page(page_header_length, 0);
    page[0] = code;
    put_u32_be(page, 4, generation);
    return page;
}

// The length field leaves out the first four bytes, so a page of just the eight-byte header gets
// 4. The page must hold at least four bytes.
void finish_page(std::vector<std::uint8_t>& page) {
    put_u16_be(page, 2, page.size() - 4);
}

// Adds exactly width bytes, which the fixed-size fields rely on: longer text is cut, shorter text
// is padded with spaces.
void append_text(std::vector<std::uint8_t>& page, std::string_view text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        page.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ');
    }
}

// A type descriptor text's length is one byte of its type descriptor header.
std::string_view bounded_text(std::string_view text) {
    return text.substr(0, 255);
}

std::vector<std::uint8_t> configuration_page(const emulated_unit& unit,
                                             const std::vector<type_group>& groups) {
    auto page = page_with_header(ses_page_configuration, unit.generation);
    const auto ids = subenclosures(groups);
    page[1] = static_cast<std::uint8_t>(ids.size() - 1); // secondary subenclosures
    // One enclosure descriptor per subenclosure: one enclosure-services process, the
    // subenclosure's identifier and its number of type headers.
    constexpr std::uint8_t descriptor_length = 36; // bytes after the first four
    // Each pass must append 4 + 36 bytes: the enclosure identifier and 8 + 16 + 4 bytes of text
    // fill the 36. ses_elements_problem counts the same 40 per subenclosure.
    for (const auto id : ids) {
        page.push_back(0x11);
        page.push_back(id);
        page.push_back(static_cast<std::uint8_t>(
            std::count_if(groups.begin(), groups.end(),
                          [id](const type_group& g) { return g.subenclosure == id; })));
        page.push_back(descriptor_length);
        page.insert(page.end(), unit.enclosure_id.begin(), unit.enclosure_id.end());
        append_text(page, unit.vendor_id, 8);
        append_text(page, unit.product_id, 16);
        append_text(page, unit.revision, 4);
    }
    // Type descriptor headers, then their texts in the same order.
    std::vector<std::string_view> labels;
    for (const auto& group : groups) {
        labels.push_back(bounded_text(type_label(unit, group.element_type)));
        page.push_back(group.element_type);
        // One byte holds the count, so more than 255 elements would be cut here;
        // ses_elements_problem reports such a unit.
        page.push_back(static_cast<std::uint8_t>(group.elements.size()));
        page.push_back(group.subenclosure);
        page.push_back(static_cast<std::uint8_t>(labels.back().size()));
    }
    for (const auto& label : labels) {
        page.insert(page.end(), label.begin(), label.end());
    }
    finish_page(page);
    return page;
}

std::vector<std::uint8_t> enclosure_status_page(const emulated_unit& unit,
                                                const std::vector<type_group>& groups) {
    auto page = page_with_header(ses_page_enclosure_status, unit.generation);
    for (const auto& group : groups) {
        // This entry stands for the group as a whole and precedes its elements, so a group without
        // elements still takes four bytes.
        page.insert(page.end(), 4, 0x00); // overall status: unsupported
        for (const auto* element : group.elements) {
            const auto bytes = ses_element_status_bytes(*element);
            page.insert(page.end(), bytes.begin(), bytes.end());
        }
    }
    finish_page(page);
    return page;
}

// Writes a four-byte header with a 16-bit length, high byte first, and then the text. Unlike the
// configuration page's texts, these are not cut to 255 bytes.
void append_descriptor(std::vector<std::uint8_t>& page, std::string_view text) {
    page.push_back(0x00);
    page.push_back(0x00);
    page.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    page.push_back(static_cast<std::uint8_t>(text.size()));
    page.insert(page.end(), text.begin(), text.end());
}

std::vector<std::uint8_t> element_descriptor_page(const emulated_unit& unit,
                                                  const std::vector<type_group>& groups) {
    auto page = page_with_header(ses_page_element_descriptor, unit.generation);
    for (const auto& group : groups) {
        append_descriptor(page, type_label(unit, group.element_type));
        for (const auto* element : group.elements) {
            append_descriptor(page, element->label);
        }
    }
    finish_page(page);
    return page;
}

// Lists the codes that can be built together with the replayed ones. Its header is only four
// bytes, without a generation code, so the length set by finish_page equals the number of codes.
std::vector<std::uint8_t> supported_pages_page(const emulated_unit& unit) {
    std::vector<std::uint8_t> codes = {ses_page_supported, ses_page_configuration,
                                       ses_page_enclosure_status, ses_page_string,
                                       ses_page_element_descriptor};
    for (const auto& [code, bytes] : unit.replay_diagnostic) {
        codes.push_back(code);
    }
    std::sort(codes.begin(), codes.end());
    // A replayed page may replace a built one and so repeat its code. unique drops only
    // neighbouring repeats and needs the sort before it.
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    std::vector<std::uint8_t> page = {ses_page_supported, 0x00, 0x00, 0x00};
    page.insert(page.end(), codes.begin(), codes.end());
    finish_page(page);
    return page;
}

// Actual speed code of a cooling element (1 = lowest ... 7 = highest), from the speed.
std::uint8_t speed_code(int rpm) {
    // Zero and negative speeds report code 0. Above that each 2000 RPM adds a step: 1999 gives 1,
    // 5000 gives 3, and 12000 or more gives 7.
    if (rpm <= 0) {
        return 0;
    }
    return static_cast<std::uint8_t>(std::clamp(rpm / 2000 + 1, 1, 7));
}

} // namespace

// Returns a reason when the unit's elements cannot be described within the pages' one-byte counts
// and 16-bit lengths, or nullopt when they can. Replayed pages are not considered.
std::optional<std::string> ses_elements_problem(const emulated_unit& unit) {
    const auto grouped = group_elements(unit);
    const auto& groups = grouped.groups;
    // This counts groups over all subenclosures. It therefore bounds both the number of type
    // headers in each enclosure descriptor and the number of secondary subenclosures, which are
    // one byte each.
    if (groups.size() > 255) {
        return std::string("more than 255 element types");
    }
    for (const auto& group : groups) {
        if (group.elements.size() > 255) {
            return "more than 255 elements of type " + std::to_string(group.element_type);
        }
    }

    // The pages' lengths as configuration_page, enclosure_status_page and element_descriptor_page
    // build them, counted without building them.
    std::size_t configuration = page_header_length + subenclosures(groups).size() * 40;
    std::size_t status = page_header_length;
    std::size_t descriptors = page_header_length;
    for (const auto& group : groups) {
        const auto label = type_label(unit, group.element_type);
        configuration += 4 + bounded_text(label).size();
        // Four bytes for the overall entry and four per element: 12 elements add 52.
        status += 4 + 4 * group.elements.size();
        descriptors += 4 + label.size();
        for (const auto* element : group.elements) {
            descriptors += 4 + element->label.size();
        }
    }
    for (const auto& [code, length] : {std::pair{ses_page_configuration, configuration},
                                       std::pair{ses_page_enclosure_status, status},
                                       std::pair{ses_page_element_descriptor, descriptors}}) {
        // The length field excludes the first four bytes, so a page may be 65539 bytes long in
        // all. This also keeps each single descriptor text within its own 16-bit length.
        if (length - 4 > 0xFFFF) {
            return "the element texts make diagnostic page " + std::to_string(code) +
                   " longer than 65535 bytes";
        }
    }
    return std::nullopt;
}

// Gives the fallback text for a type the unit has no label for. Unlisted types share one generic
// name, so the result is never null.
const char* ses_type_name(std::uint8_t element_type) {
    switch (element_type) {
    case 0x01:
        return "Device Slot";
    case ses_type_power_supply:
        return "Power Supply";
    case ses_type_cooling:
        return "Cooling";
    case ses_type_temperature:
        return "Temperature Sensor";
    case 0x05:
        return "Door";
    case 0x06:
        return "Audible Alarm";
    case ses_type_enclosure_services_controller:
        return "Enclosure Services Controller Electronics";
    case ses_type_enclosure:
        return "Enclosure";
    case ses_type_voltage:
        return "Voltage Sensor";
    case 0x13:
        return "Current Sensor";
    case ses_type_array_device_slot:
        return "Array Device Slot";
    case 0x18:
        return "SAS Expander";
    case 0x19:
        return "SAS Connector";
    default:
        return "Element";
    }
}

// Raw bytes, when given, are returned unchanged and override the status and value. Otherwise byte
// 0 takes the low four bits of the status, and the type decides how the value is encoded in the
// rest.
std::array<std::uint8_t, 4> ses_element_status_bytes(const ses_element_description& element) {
    if (element.raw) {
        return *element.raw;
    }
    std::array<std::uint8_t, 4> bytes{};
    bytes[0] = element.element_status & 0x0F;
    switch (element.element_type) {
    case ses_type_power_supply:
        bytes[3] = 0x20; // RQSTED ON
        break;
    case ses_type_cooling: {
        // ACTUAL FAN SPEED: 11 bits in units of 10 RPM
        const int speed = std::clamp(element.value / 10, 0, 0x7FF);
        // The clamp to 0x7FF leaves at most three bits for this byte. 4500 RPM becomes 450, or
        // 0x1C2, stored as 01 C2; its speed code 3 makes the last byte 0x23.
        bytes[1] = static_cast<std::uint8_t>(speed >> 8);
        bytes[2] = static_cast<std::uint8_t>(speed);
        bytes[3] = static_cast<std::uint8_t>(0x20 | speed_code(element.value));
        break;
    }
    // 25 degrees is stored as 45. Values of -20 or below end up as 0, and 235 or above as 255.
    case ses_type_temperature:
        // TEMPERATURE: degrees Celsius + 20, 0 meaning reserved
        bytes[2] = static_cast<std::uint8_t>(std::clamp(element.value + 20, 0, 255));
        break;
    case ses_type_voltage: {
        // VOLTAGE: signed 16 bits in units of 10 mV
        const int v = std::clamp(element.value, -32768, 32767);
        // Converting to unsigned 16 bits first gives the two's complement pattern: 1205, meaning
        // 12.05 V, becomes 04 B5, and -5 becomes FF FB.
        bytes[2] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
        bytes[3] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v));
        break;
    }
    // Other types report only the status in byte 0; their value is not used.
    default:
        break;
    }
    return bytes;
}

// Replayed pages come first, so they can replace a built page or add a code unknown to the switch.
// Their bytes are returned as stored, with no length or generation filled in. Size limits are not
// checked here; ses_elements_problem does that separately.
std::optional<std::vector<std::uint8_t>> ses_diagnostic_page(const emulated_unit& unit,
                                                             std::uint8_t page_code) {
    if (const auto replayed = unit.replay_diagnostic.find(page_code);
        replayed != unit.replay_diagnostic.end()) {
        return replayed->second;
    }
    switch (page_code) {
    case ses_page_supported:
        return supported_pages_page(unit);
    case ses_page_configuration:
        // The temporary returned by group_elements lives until the whole call has finished, so the
        // spans inside its groups stay valid while the page is built.
        return configuration_page(unit, group_elements(unit).groups);
    case ses_page_enclosure_status:
        return enclosure_status_page(unit, group_elements(unit).groups);
    case ses_page_string:
        return std::vector<std::uint8_t>{ses_page_string, 0x00, 0x00, 0x00}; // no string data
    case ses_page_element_descriptor:
        return element_descriptor_page(unit, group_elements(unit).groups);
    default:
        return std::nullopt;
    }
}
