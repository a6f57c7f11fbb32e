/*
 * Every interface of the file-encryption core in one include.
 */
#ifndef OB_CORE_H
#define OB_CORE_H

#include "ob_atomic.h"
#include "ob_botan.h"
#include "ob_crypto_threads.h"
#include "ob_dek.h"
#include "ob_encrypted_file.h"
#include "ob_encrypted_file_header.h"
#include "ob_encrypted_file_manager.h"
#include "ob_file_handle.h"
#include "ob_kek.h"
#include "ob_kek_derive.h"
#include "ob_kek_extension.h"
#include "ob_kek_storage.h"
#include "ob_logger.h"
#include "ob_memory_kek.h"
#include "ob_providers.h"
#include "ob_types.h"
#include "ob_utils.h"

#endif
