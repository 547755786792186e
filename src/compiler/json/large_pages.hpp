// Large pages for the big buffers of JSON export and import.
#pragma once

#include <cstddef>

namespace tarn::json_detail {

// Asks the system to back the whole large pages inside [data, data + size) with large
// pages, when the range is big enough for that to matter. A whole-card document is tens of
// megabytes, and its buffers (and the parser's) are written once, right after they are
// made: taking a fault for every small page as it is first touched costs more than the
// writing itself. Only a hint: where the system declines, nothing changes but the speed.
void advise_large_pages(void* data, std::size_t size);

// Makes the system map every page inside [data, data + size) now, in one call, when the
// range is to be written whole right away and is big enough for that to matter: one call
// costs less than a fault per page.
void map_pages_now(void* data, std::size_t size);

}  // namespace tarn::json_detail
