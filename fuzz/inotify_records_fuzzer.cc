// The walk over the bytes of one inotify read, and the mask mapping.
//
// Checked against a plain reading of the record layout (16-byte header: wd, mask, cookie, len;
// then len name bytes, NUL-padded): the same records in order, names without trailing NULs and
// cut at the end of the bytes; each mask maps to operation bits that its inotify bits imply.

#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "support/inotify_notifier.h"

namespace {

uint32_t word(std::string_view bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

std::vector<support::InotifyRecord> referenceWalk(std::string_view bytes) {
  std::vector<support::InotifyRecord> records;
  uint64_t offset = 0;
  while (offset + 16 <= bytes.size()) {
    support::InotifyRecord record;
    record.Wd = static_cast<int32_t>(word(bytes, offset));
    record.Mask = word(bytes, offset + 4);
    record.Cookie = word(bytes, offset + 8);
    record.Len = word(bytes, offset + 12);
    const uint64_t nameStart = offset + 16;
    const uint64_t nameEnd = std::min<uint64_t>(nameStart + record.Len, bytes.size());
    std::string name(bytes.substr(nameStart, nameEnd - nameStart));
    while (!name.empty() && name.back() == '\0') name.pop_back();
    record.Name = name;
    records.push_back(record);
    offset = nameStart + record.Len;
  }
  return records;
}

uint32_t referenceOps(uint32_t mask) {
  uint32_t ops = 0;
  if ((mask & IN_CREATE) || (mask & IN_MOVED_TO)) ops |= support::OpCreate;
  if (mask & IN_MODIFY) ops |= support::OpWrite;
  if ((mask & IN_DELETE) || (mask & IN_DELETE_SELF)) ops |= support::OpRemove;
  if ((mask & IN_MOVED_FROM) || (mask & IN_MOVE_SELF)) ops |= support::OpRename;
  if (mask & IN_ATTRIB) ops |= support::OpAttribute;
  return ops;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<support::InotifyRecord> records = support::WalkRecords(bytes);
  FUZZ_CHECK(records == referenceWalk(bytes));
  for (const auto& record : records) {
    FUZZ_CHECK(support::OpsFromMask(record.Mask) == referenceOps(record.Mask));
    FUZZ_CHECK(support::OpsFromMask(record.Mask | IN_ISDIR) == support::OpsFromMask(record.Mask));
  }
  return 0;
}
