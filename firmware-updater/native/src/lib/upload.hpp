// The multipart upload request sent to the glasses, and the rule for their answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace app_lib {

std::string make_form_boundary();
// The same sampling over any source of 32-bit values; make_form_boundary feeds it the
// calling thread's secure generator.
std::string make_form_boundary_from(const std::function<std::uint32_t()>& next_value);
std::string format_upload_head(std::string_view endpoint, std::string_view ip, std::uint64_t body_length,
                               std::string_view boundary);
std::string format_part_prefix(std::string_view boundary);
std::string format_part_suffix(std::string_view boundary);
bool contains_ok_status(std::string_view text);
std::string flash_success_text();
std::string map_suffix_write_error(std::string_view io_error);

}  // namespace app_lib
