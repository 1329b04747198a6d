#pragma once
// What a user reads when the dongle cannot be used: the error and the usual ways out.
#include <string>
#include <string_view>

namespace quillaby::server {

// The report printed on standard error; the API keeps serving the stored data on `port`.
// `dongle` names the dongle the owner chose ("with serial 00000002", "#2"), empty for none.
std::string radioTroubleshooting(std::string_view error, int port, std::string_view dongle = {});

}  // namespace quillaby::server
