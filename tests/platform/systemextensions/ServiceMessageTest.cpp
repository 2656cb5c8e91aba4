/*
 * Checks that a message, a list of text fields, comes back equal after being encoded to one line
 * and decoded, that malformed lines decode to nothing, and that a property record fills a fixed
 * run of fields.
 */
#include "platform/systemextensions/ServiceMessage.h"

#include <gtest/gtest.h>

namespace {

using systemextensions::Message;

TEST(ServiceMessage, FieldsSurviveTheLineWhateverTheyHold) {
  const std::vector<Message> cases = {{"list"},
                                      {"activate", "com.Tavick.RoomDevice", "/a b/App.app"},
                                      {"x", "", ""},
                                      {"tab\there", "line\nfeed", "back\\slash\\t"}};
  for (const auto& message : cases) {
    const std::string line = systemextensions::encodeMessage(message);
    // The one newline is the final one, so a reader can cut the stream at newlines; decoding takes
    // the line without it.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(systemextensions::decodeMessage(std::string_view(line).substr(0, line.size() - 1)), message);
  }
}

TEST(ServiceMessage, BadEscapesAreRefused) {
  for (const char* line : {"a\\", "a\\x", "a\nb"}) EXPECT_FALSE(systemextensions::decodeMessage(line)) << line;
}

TEST(ServiceMessage, PropertiesTravelAsSevenFields) {
  OSSystemExtensionProperties p{"/x/A.systemextension", "com.example.a", "7", "1.2", true, false, true};
  Message m{"replace"};
  systemextensions::appendProperties(m, p);
  ASSERT_EQ(m.size(), 1 + systemextensions::kPropertyFields);
  const auto back = systemextensions::propertiesAt(m, 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->URL, p.URL);
  EXPECT_EQ(back->bundleShortVersion, "1.2");
  EXPECT_TRUE(back->isEnabled);
  EXPECT_FALSE(back->isAwaitingUserApproval);
  EXPECT_TRUE(back->isUninstalling);
  // The message holds 1 + 7 fields; from index 2 six are left, too few.
  EXPECT_FALSE(systemextensions::propertiesAt(m, 2));
}

}  // namespace
