#pragma once

// The name servers of a resolver configuration file (resolv.conf).

#include <string>

namespace reachmeter {

// The "nameserver" lines of the file at `path` as a c-ares server list
// ("addr", "addr:port", "[v6]", "[v6]:port", separated by commas). Unlike
// c-ares's own reading, a server may carry a port. Lines that name no
// address are skipped; empty when the file cannot be read or names none.
std::string NameServersCsv(const std::string& path);

}  // namespace reachmeter
