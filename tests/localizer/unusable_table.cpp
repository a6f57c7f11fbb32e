// A program whose embedded table is empty ("{}") or malformed: the localizer loads nothing and
// every lookup stays empty; a malformed table makes loading throw the JSON reader's error.
#include "Localizer.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

using namespace vexmor::obpyx;

TEST(UnusableTableTest, LoadsNothing)
{
#ifdef OB_TABLE_IS_MALFORMED
    EXPECT_THROW(InitLocalizer(), boost::property_tree::json_parser_error);
    EXPECT_THROW(InitLocalizer(), boost::property_tree::json_parser_error);
#else
    EXPECT_FALSE(InitLocalizer());
    EXPECT_FALSE(InitLocalizer());
#endif
    EXPECT_EQ(Localize("greeting"), "");
    EXPECT_EQ(LocalizeWide("greeting"), L"");
}
