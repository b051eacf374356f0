// Seeds of the version map fuzzer: maps from the package writer, with early
// zeros, empty names, characters above 255 and more records than one
// 1024-byte window holds.
#include "fuzz/common/seeds.h"

namespace {

pkgwriter::VersionRecord Record(uint8_t n, std::u16string name, std::array<char, 4> type) {
  pkgwriter::VersionRecord r;
  r.header_version = 0x00010000u + n;
  r.guid = pkgwriter::Guid::Parse("11223344-5566-7788-99AA-BBCCDDEEFF00");
  r.guid.bytes[15] = n;
  r.version = {n, 2, 3, 4};
  r.type = type;
  r.name = std::move(name);
  return r;
}

}  // namespace

void WriteVersionMapSeeds(const SeedSink& sink) {
  sink.Add("one_record", pkgwriter::VersionMap({Record(1, u"abc", {'A', '0' + 2, ' ', 'x'})}));

  pkgwriter::VersionRecord early = Record(2, u"ab\0cd", {'H', 'X', ' ', ' '});
  early.name_length = 5;
  pkgwriter::VersionRecord empty = Record(3, u"", {'N', 'C', '3', '4'});
  pkgwriter::VersionRecord wide = Record(2, u"\u0141x", {'5', 'h', 'A', ' '});
  sink.Add("mixed",
           pkgwriter::VersionMap({early, empty, wide, Record(2, u"dup", {' ', ' ', ' ', ' '})}));

  std::vector<pkgwriter::VersionRecord> many;
  for (uint8_t i = 0; i < 40; ++i)
    many.push_back(Record(i, std::u16string(32, u'n'), {'A', ' ', ' ', ' '}));
  sink.Add("more_than_a_window", pkgwriter::VersionMap(many));
}
