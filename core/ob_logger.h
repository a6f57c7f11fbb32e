/*
 * Logging interface of the core: a process-wide logger factory, one logger object per
 * category, and ob_log with a level and a printf-style format. The only sink is syslog.
 */
#ifndef OB_LOGGER_H
#define OB_LOGGER_H

#include <pthread.h>
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Levels; the order is not by severity. */
enum {
    OB_LOG_NOTICE = 0,
    OB_LOG_INFO = 1,
    OB_LOG_DEBUG = 2,
    OB_LOG_ERROR = 3,
    OB_LOG_CRITICAL = 4
};

typedef struct ob_logger ob_logger;

typedef struct ob_logger_ops {
    void (*destroy)(ob_logger *logger);
    void (*log)(ob_logger *logger, int level, const char *format, va_list arguments);
} ob_logger_ops;

/* Generic part every logger implementation begins with. */
struct ob_logger {
    pthread_mutex_t lock;
    const ob_logger_ops *ops;
};

typedef ob_logger *(*ob_logger_factory)(const char *category);

void ob_logger_set_factory(ob_logger_factory factory);
ob_logger *ob_logger_get(const char *category);
void ob_logger_release(ob_logger *logger);

void ob_log(ob_logger *logger, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void ob_logv(ob_logger *logger, int level, const char *format, va_list arguments)
    __attribute__((format(printf, 3, 0)));

/* The syslog sink: writes "[category] message" through syslog(3). */
ob_logger *syslog_logger_create(const char *category);
void ob_syslog_logger_install(void);

/*
 * Per-source-file log category. Put OB_LOG_CATEGORY("Name") once at file scope; then
 * OB_LOGGER() returns the file's logger, fetched once on first use (NULL when no factory was
 * installed at that moment, and it stays NULL for the rest of the run).
 */
#define OB_LOG_CATEGORY(name)                                              \
    static pthread_once_t ob_file_logger_once = PTHREAD_ONCE_INIT;         \
    static ob_logger *ob_file_logger;                                      \
    static void ob_file_logger_init(void) { ob_file_logger = ob_logger_get(name); } \
    static ob_logger *ob_file_logger_get(void)                             \
    {                                                                      \
        pthread_once(&ob_file_logger_once, ob_file_logger_init);           \
        return ob_file_logger;                                             \
    }
#define OB_LOGGER() ob_file_logger_get()

#ifdef __cplusplus
}
#endif

#endif
