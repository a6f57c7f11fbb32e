/*
 * Records the bytes of one watched heap buffer at the moment the replaced global operator delete
 * frees it, so a test can check that the buffer was wiped before release. Watch arms the watch,
 * every delete passes its pointer through Inspect, and ReleasedAsZeros reads the saved copy
 * afterwards.
 */
#include "keydb_release_watch.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace keydb_test {

namespace {

const void* gWatchedBuffer = nullptr;
size_t gWatchedSize = 0;
uint8_t gBytesAtRelease[256];
bool gReleased = false;

void Inspect(void* p) noexcept {
    if (p != nullptr && p == gWatchedBuffer) {
        std::memcpy(gBytesAtRelease, p, gWatchedSize);
        gReleased = true;
        gWatchedBuffer = nullptr;
    }
}

}  // namespace

void Watch(const std::vector<uint8_t>& bytes) {
    gReleased = false;
    // Only the first 256 bytes are copied, so a longer buffer is judged by that prefix alone.
    gWatchedSize = bytes.size() < sizeof gBytesAtRelease ? bytes.size() : sizeof gBytesAtRelease;
    gWatchedBuffer = bytes.data();
}

bool ReleasedAsZeros() {
    if (!gReleased) return false;
    for (size_t i = 0; i < gWatchedSize; ++i) {
        if (gBytesAtRelease[i] != 0) return false;
    }
    return true;
}

}  // namespace keydb_test

void* operator new(std::size_t size) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    keydb_test::Inspect(p);
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    keydb_test::Inspect(p);
    std::free(p);
}
