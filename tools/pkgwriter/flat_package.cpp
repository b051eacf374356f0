// Flat packages: the package's bytes as a chain of records.
#include <algorithm>
#include <utility>

#include "tools/pkgwriter/bytes.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace pkgwriter {

using detail::Append;
using detail::AppendU32;
using detail::StoredSize;

Bytes WriteFlatRecords(const std::vector<FlatRecord>& records) {
  Bytes out;
  for (const FlatRecord& record : records) {
    // Counted from the start of the record, so extra header bytes push the data back.
    const size_t data_offset = kFlatRecordHeaderSize + record.extra_header.size();
    // The record size includes the padding; the data length stored below does not.
    const size_t record_size = data_offset + record.piece.size() + record.padding;
    Append(out, record.lead);
    AppendU32(out, record.record_size.value_or(StoredSize(record_size, "a record")));
    AppendU32(out, record.data_offset.value_or(StoredSize(data_offset, "a record header")));
    AppendU32(out, record.data_length.value_or(StoredSize(record.piece.size(), "a piece")));
    Append(out, record.extra_header);
    Append(out, record.piece);
    out.resize(out.size() + record.padding, 0);
  }
  return out;
}

Bytes WriteFlatPackage(const Bytes& package, const FlatPackageOptions& options) {
  std::vector<FlatRecord> records;
  size_t position = 0;
  auto add = [&](size_t size) {
    // Comparing with what is left avoids the overflow that position + size could have; position
    // stays within the package.
    if (size > package.size() - position) {
      throw std::invalid_argument("piece sizes add up to more than the package");
    }
    FlatRecord record;
    record.lead = options.lead;
    record.extra_header = options.extra_header;
    record.padding = options.padding;
    record.piece.assign(package.begin() + position, package.begin() + position + size);
    position += size;
    records.push_back(std::move(record));
  };
  // Explicit sizes go first, and a size of 0 still makes a record with an empty piece.
  for (size_t size : options.piece_sizes) add(size);
  while (position < package.size()) {
    size_t rest = package.size() - position;
    // A piece_size of 0 puts the whole rest in one record. For 10 bytes with piece_sizes {3} and
    // piece_size 4, the pieces are 3, 4 and 3 bytes.
    add(options.piece_size == 0 ? rest : std::min(options.piece_size, rest));
  }
  return WriteFlatRecords(records);
}

}  // namespace pkgwriter
