// Looks at a heap buffer's bytes at the moment it is released (the test program's global
// allocation functions are replaced for this).
#pragma once

#include <cstdint>
#include <vector>

namespace keydb_test {

// Watches the buffer that holds bytes.
void Watch(const std::vector<uint8_t>& bytes);
// True when the watched buffer was released and held only zeros then.
bool ReleasedAsZeros();

}  // namespace keydb_test
