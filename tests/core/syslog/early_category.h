/*
 * Lets tests log from a category first used before the syslog sink is installed.
 */
#ifndef OB_TEST_EARLY_CATEGORY_H
#define OB_TEST_EARLY_CATEGORY_H

void LogFromEarlyCategory(const char *marker);
/* The syslog tests expect false, even after the sink is installed. */
bool EarlyCategoryHasLogger();

#endif
