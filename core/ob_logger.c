/*
 * Routes log calls to a sink through a process-wide factory pointer; syslog is the sink
 * implemented here. ob_logger_get asks the installed factory for a new logger object, ob_log and
 * ob_logv hold that logger's mutex around its ops->log, and ob_logger_release hands it to
 * ops->destroy. The syslog logger formats each message into its own growable buffer, then writes
 * it with its category prefix. The factory must be installed before a file's first OB_LOGGER()
 * call, because that result is cached.
 */
#include "ob_logger.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#define SYSLOG_LOGGER_INITIAL_CAPACITY 256
#define SYSLOG_LOGGER_MAX_CAPACITY 4096

/* Starts NULL, so until a factory is installed ob_logger_get returns NULL and every log call
   returns at once. */
static ob_logger_factory installed_factory;

void ob_logger_set_factory(ob_logger_factory factory)
{
    installed_factory = factory;
}

ob_logger *ob_logger_get(const char *category)
{
    if (installed_factory == NULL)
        return NULL;
    return installed_factory(category);
}

void ob_logger_release(ob_logger *logger)
{
    if (logger == NULL)
        return;
    logger->ops->destroy(logger);
}

/* The mutex lets only one sink call run at a time per logger, which the syslog sink needs for its
   shared buffer; errno is restored so that vsnprintf, realloc or syslog cannot change the value a
   caller is about to report. */
void ob_log(ob_logger *logger, int level, const char *format, ...)
{
    if (logger == NULL)
        return;
    pthread_mutex_lock(&logger->lock);
    int saved_errno = errno;
    va_list arguments;
    va_start(arguments, format);
    logger->ops->log(logger, level, format, arguments);
    va_end(arguments);
    errno = saved_errno;
    pthread_mutex_unlock(&logger->lock);
}

void ob_logv(ob_logger *logger, int level, const char *format, va_list arguments)
{
    if (logger == NULL)
        return;
    pthread_mutex_lock(&logger->lock);
    logger->ops->log(logger, level, format, arguments);
    pthread_mutex_unlock(&logger->lock);
}

/* ---- syslog sink ---- */

typedef struct syslog_logger {
    ob_logger base;
    char *category;
    char *buffer;
    size_t capacity;
} syslog_logger;

static const int syslog_priorities[] = { LOG_NOTICE, LOG_INFO, LOG_DEBUG, LOG_ERR, LOG_CRIT };

static void syslog_logger_destroy(ob_logger *logger)
{
    if (logger == NULL)
        return;
    syslog_logger *self = (syslog_logger *)logger;
    pthread_mutex_destroy(&self->base.lock);
    free(self->category);
    free(self->buffer);
    free(self);
}

__attribute__((format(printf, 3, 0)))
static void syslog_logger_log(ob_logger *logger, int level, const char *format, va_list arguments)
{
    syslog_logger *self = (syslog_logger *)logger;
    /* A level outside the table is written as an error rather than read out of bounds. */
    int priority = (level >= 0 && level <= OB_LOG_CRITICAL) ? syslog_priorities[level] : LOG_ERR;
    /* vsnprintf returns the full length without the zero byte: a 300-character message with
       capacity 256 returns 300, the buffer grows to 301 and the second pass fits. A fresh va_copy
       is taken on each pass because a va_list cannot be read twice, and the grown buffer is kept
       for later messages. */
    for (;;) {
        va_list copy;
        va_copy(copy, arguments);
        int length = vsnprintf(self->buffer, self->capacity, format, copy);
        va_end(copy);
        if (length < 0)
            return;
        if ((size_t)length < self->capacity) {
            syslog(priority, "[%s] %s", self->category, self->buffer);
            return;
        }
        size_t needed = (size_t)length + 1;
        if (needed > SYSLOG_LOGGER_MAX_CAPACITY)
            return; /* dropped whole: no truncated line is written */
        char *grown = realloc(self->buffer, needed);
        if (grown == NULL)
            return; /* the old buffer stays valid and owned */
        self->buffer = grown;
        self->capacity = needed;
    }
}

static const ob_logger_ops syslog_logger_ops = {
    syslog_logger_destroy,
    syslog_logger_log,
};

ob_logger *syslog_logger_create(const char *category)
{
    syslog_logger *self = calloc(1, sizeof *self);
    if (self == NULL)
        return NULL;
    pthread_mutex_init(&self->base.lock, NULL);
    /* The category is copied, so the caller's string need not outlive the logger; a NULL category
       becomes an empty one. */
    self->category = strdup(category != NULL ? category : "");
    self->buffer = malloc(SYSLOG_LOGGER_INITIAL_CAPACITY);
    if (self->category == NULL || self->buffer == NULL) {
        pthread_mutex_destroy(&self->base.lock);
        free(self->category);
        free(self->buffer);
        free(self);
        return NULL;
    }
    self->capacity = SYSLOG_LOGGER_INITIAL_CAPACITY;
    self->base.ops = &syslog_logger_ops;
    return &self->base;
}

void ob_syslog_logger_install(void)
{
    ob_logger_set_factory(syslog_logger_create);
}
