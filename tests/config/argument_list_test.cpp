#include "config/argument_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "check_describe.h"
#include "config/check_config.h"

namespace ostrell::config {
namespace {

using std::nullopt;

std::string describe(const std::optional<Argument>& a) {
  if (!a) return "<absent>";
  return fmt::format("Switch=\"{}\" Type=\"{}\" Value={} NoValueQuoting={} Separator={}", a->Switch, a->Type,
                     a->Value ? "\"" + *a->Value + "\"" : "<absent>", a->NoValueQuoting,
                     a->Separator ? "\"" + *a->Separator + "\"" : "<absent>");
}

// Every record comes back as it went in: absent ones, absent against empty
// texts, every kind, a type no kind has (validation names it) and none.
TEST(ArgumentList, KeepsEveryRecordAsWritten) {
  const std::vector<std::optional<Argument>> records{
      Argument{"p", "short", "/", false, nullopt}, nullopt,
      Argument{"", "positional", "", true, ""},    Argument{"warning", "long", nullopt, false, " = "},
      Argument{"x", "ms", "a b", false, ":"},      Argument{"f", "Long", "1", false, nullopt},
      Argument{"", "", nullopt, false, nullopt},   nullopt,
  };
  const ArgumentList list(records);
  ASSERT_EQ(list.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(describe(list.at(i)), describe(records[i])) << i;
  EXPECT_EQ(list.view(0)->Kind, ArgKind::Short);
  EXPECT_EQ(list.view(2)->Kind, ArgKind::Positional);
  EXPECT_EQ(list.view(5)->Kind, ArgKind::Other);
  EXPECT_EQ(list.view(5)->Type, "Long");
  EXPECT_FALSE(list.view(1));
  EXPECT_FALSE(list.view(records.size()));
  EXPECT_THROW((void)list.at(records.size()), std::out_of_range);

  // Copies are deep and equal; a record added by hand joins the end.
  ArgumentList copy = list;
  copy.push_back(Argument{"v", "short", nullopt, false, nullopt});
  ASSERT_EQ(copy.size(), records.size() + 1);
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(describe(copy.at(i)), describe(records[i])) << i;
  EXPECT_EQ(describe(copy.at(records.size())),
            "Switch=\"v\" Type=\"short\" Value=<absent> NoValueQuoting=false Separator=<absent>");
  EXPECT_EQ(list.size(), records.size());

  const ArgumentList none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.begin(), none.end());
  ArgumentList emptied(std::vector<std::optional<Argument>>{});
  EXPECT_TRUE(emptied.empty());
}

// A view of an `Argument` reads it as the list's view of the same record does.
TEST(ArgumentList, ViewOfARecordMatchesTheListsView) {
  const Argument a{"path", "long", "/var log", true, nullopt};
  const ArgumentView direct(a);
  const ArgumentList list(std::vector<std::optional<Argument>>{a});
  const auto packed = list.view(0);
  ASSERT_TRUE(packed);
  EXPECT_EQ(direct.Kind, packed->Kind);
  EXPECT_EQ(direct.Switch, packed->Switch);
  EXPECT_EQ(direct.Type, packed->Type);
  EXPECT_EQ(direct.Value, packed->Value);
  EXPECT_EQ(direct.NoValueQuoting, packed->NoValueQuoting);
  EXPECT_EQ(direct.Separator, packed->Separator);
  EXPECT_EQ(describe(packed->owned()), describe(a));
}

}  // namespace
}  // namespace ostrell::config
