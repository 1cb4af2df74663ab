#pragma once
// Page-level advice for large buffers. Large bodies (tens of megabytes) are written
// into fresh memory several times per request. With 4 KiB pages each megabyte costs
// 256 page faults; asking for transparent huge pages before the first write makes it
// one fault per 2 MiB. And a large buffer that is consumed front to back can give its
// pages back as it goes, so that two copies of a body are never whole at once.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvane {

// Advises huge pages for the not yet written part of a string's storage, when the
// storage is large enough to hold some. Harmless where the system does not offer them.
void adviseHugePages(std::string& buffer);
void adviseHugePages(char* begin, char* end);

// Gives the whole pages inside [begin, end) back to the system. Their bytes read as
// zero afterwards: only for memory nobody reads again before it is freed. Does
// nothing for ranges too small to be worth a system call.
void releasePages(char* begin, char* end);

}  // namespace quorvane
