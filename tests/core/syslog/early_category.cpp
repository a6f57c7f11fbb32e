// A source file whose log category is first used before the syslog sink is installed.
#include "early_category.h"

#include "ob_logger.h"

OB_LOG_CATEGORY("EarlyCategory")

void LogFromEarlyCategory(const char *marker)
{
    ob_log(OB_LOGGER(), OB_LOG_ERROR, "early category message %s", marker);
}

bool EarlyCategoryHasLogger()
{
    return OB_LOGGER() != nullptr;
}
