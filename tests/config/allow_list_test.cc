/*
 * Checks which hosts an allow list admits, given the host as written and the addresses it resolved
 * to, and which entries `Parse` refuses. Entries are either address ranges or name patterns.
 */
#include "config/allow_list.h"

#include <gtest/gtest.h>

namespace reachmeter {
namespace {

TEST(AllowListTest, RangesAndNamePatterns) {
  struct Case {
    std::vector<std::string> allow;
    std::string host;
    std::vector<std::string> addresses;
    bool allowed;
  } cases[] = {
      {{}, "127.0.0.1", {"127.0.0.1"}, false},
      {{"127.0.0.0/8"}, "127.0.0.1", {"127.0.0.1"}, true},
      {{"127.0.0.0/8"}, "128.0.0.1", {"128.0.0.1"}, false},
      {{"10.1.2.3"}, "10.1.2.3", {"10.1.2.3"}, true},
      {{"10.1.2.3"}, "10.1.2.4", {"10.1.2.4"}, false},
      {{"0.0.0.0/0"}, "::1", {"::1"}, false},
      {{"::/0"}, "::1", {"::1"}, true},
      {{"fd00::/8"}, "fd00:204::2", {"fd00:204::2"}, true},
      // An IPv4 range covers the IPv4-mapped form.
      {{"10.0.0.0/8"}, "::ffff:10.0.0.1", {"10.0.0.1"}, true},
      // A name: every address it resolves to must be in a range.
      {{"10.200.4.0/24"}, "pair.lab", {"10.200.4.2", "10.200.5.1"}, false},
      {{"10.200.4.0/24", "10.200.5.1/32"}, "pair.lab", {"10.200.4.2", "10.200.5.1"}, true},
      {{"10.200.4.0/24"}, "target.lab", {}, false},
      // Name patterns judge names; with ranges too, both must agree.
      {{"*.lab"}, "target.lab", {"192.0.2.1"}, true},
      {{"*.lab"}, "TARGET.Lab.", {"192.0.2.1"}, true},
      {{"*.lab"}, "lab", {"192.0.2.1"}, false},
      {{"*.lab"}, "target.lab.example", {"192.0.2.1"}, false},
      {{"target.lab"}, "other.lab", {"192.0.2.1"}, false},
      {{"*.lab"}, "192.0.2.1", {"192.0.2.1"}, false},
      {{"*.lab", "192.0.2.0/24"}, "192.0.2.1", {"192.0.2.1"}, true},
      {{"*.lab", "10.0.0.0/8"}, "target.lab", {"192.0.2.1"}, false},
      {{"*.lab", "10.0.0.0/8"}, "other.example", {"10.0.0.1"}, false},
  };
  for (const auto& c : cases) {
    auto list = AllowList::Parse(c.allow);
    ASSERT_TRUE(list.has_value()) << list.error().message;
    EXPECT_EQ(list->Allows(c.host, c.addresses), c.allowed)
        << c.host << " against " << ::testing::PrintToString(c.allow);
  }
}

TEST(AllowListTest, BadEntriesFail) {
  // Covers prefix lengths that are too long, missing or not numeric, and wildcards that aren't a
  // whole leading label.
  for (const char* entry : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "a/8", "*",
                            "*.", "a..b", "exa mple", "http://x/", "*x.lab", "a.*.lab"}) {
    auto list = AllowList::Parse({entry});
    ASSERT_FALSE(list.has_value()) << entry;
    // The message must quote the entry, so that a user can find it in a longer list.
    EXPECT_NE(list.error().message.find(entry), std::string::npos) << list.error().message;
  }
}

}  // namespace
}  // namespace reachmeter
