// The region map: the records of the region image as the module reads
// them, the stretches of the address range they leave uncovered or cover
// twice, and the two drawings of it.
#include "tools/pkgtool/region_map.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "extract/module_limits.h"
#include "tools/pkgtool/files.h"
#include "tools/pkgtool/markup.h"
#include "tools/pkgtool/module_decision.h"
#include "tools/pkgtool/package_reader.h"

namespace pkgtool {

namespace {

std::string Hex(uint64_t value, int digits = 8) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llx", digits, (unsigned long long)value);
  return text;
}

// Gaps below the image's length, overlaps anywhere, and whatever regions
// put past the image's length (the module refuses such a region).
std::vector<MapSpan> Spans(const std::vector<MapRegion>& regions, uint64_t total) {
  std::set<uint64_t> points = {0, total};
  for (const MapRegion& r : regions) {
    if (!r.record_read || r.length == 0) continue;
    points.insert(r.destination);
    points.insert(r.end());
  }
  std::vector<MapSpan> spans;
  for (auto it = points.begin(); std::next(it) != points.end(); ++it) {
    const uint64_t start = *it, end = *std::next(it);
    std::vector<size_t> here;
    for (size_t i = 0; i < regions.size(); ++i) {
      const MapRegion& r = regions[i];
      if (r.record_read && r.length > 0 && r.destination <= start && end <= r.end())
        here.push_back(i);
    }
    std::optional<MapSpan::Kind> kind;
    if (start >= total && !here.empty()) {
      kind = MapSpan::Kind::kBeyond;
    } else if (start < total && here.empty()) {
      kind = MapSpan::Kind::kGap;
    } else if (here.size() > 1) {
      kind = MapSpan::Kind::kOverlap;
    }
    if (!kind) continue;
    // One span for neighbouring stretches of the same kind and regions.
    if (!spans.empty() && spans.back().kind == *kind && spans.back().end == start &&
        spans.back().regions == here) {
      spans.back().end = end;
    } else {
      spans.push_back({*kind, start, end, here});
    }
  }
  return spans;
}

std::string RegionNames(const std::vector<size_t>& regions) {
  // The last one copied wins: "#2 over #1 over #0".
  std::string text;
  for (auto it = regions.rbegin(); it != regions.rend(); ++it)
    text += (text.empty() ? "#" : " over #") + std::to_string(*it);
  return text;
}

std::string SpanText(const MapSpan& span) {
  const std::string range = Hex(span.start) + "-" + Hex(span.end) + " (" +
                            std::to_string(span.end - span.start) + " bytes)";
  switch (span.kind) {
    case MapSpan::Kind::kGap:
      return "gap      " + range + ": no region; the output keeps what it held";
    case MapSpan::Kind::kOverlap:
      return "overlap  " + range + ": " + RegionNames(span.regions);
    case MapSpan::Kind::kBeyond:
      return "beyond   " + range + ": " + RegionNames(span.regions) + " past the image's length";
  }
  return range;
}

// Fill colours of the regions, in turn.
constexpr const char* kColours[] = {"#4e79a7", "#f28e2b", "#59a14f", "#b07aa1",
                                    "#76b7b2", "#edc948", "#9c755f", "#e15759"};

}  // namespace

std::optional<RegionMap> MapRegions(const PackageView& view, InflateBudget& budget) {
  size_t index = 0;
  if (NewestEntry(view.container, pkgwriter::guids::kRegionImage, &index) == nullptr)
    return std::nullopt;
  auto nested = OpenNested(view, index, budget);
  if (!nested || !*nested)
    throw ToolError("the region image (entry " + std::to_string(index) +
                    ") cannot be opened: " + (nested ? ErrorText(nested->error()) : "no package"));
  RegionMap map;
  map.image_entry = index;
  const ContainerInfo& container = (*nested)->container;
  for (size_t i = 0; i < container.entries.size(); ++i) {
    const EntryInfo& entry = container.entries[i];
    MapRegion region;
    region.entry = i;
    region.guid = entry.guid.ToString();
    region.data_size = entry.parts[kData].size;
    // The module reads at most the record's size; a shorter record reads
    // as zero after its end.
    const Bytes& metadata = entry.bytes[kMetadata];
    region.record_size = metadata.size();
    region.record_read = metadata.size() <= kRegionRecordSize;
    if (region.record_read) {
      const RegionRecordInfo record = PaddedRegionRecord(metadata);
      region.destination = record.destination;
      region.length = record.length;
      map.total += region.length;
      map.end = std::max(map.end, region.end());
    }
    map.regions.push_back(region);
  }
  map.spans = Spans(map.regions, map.total);
  return map;
}

std::string RegionMapText(const RegionMap& map) {
  std::ostringstream out;
  out << "region map of entry " << map.image_entry << " (region_image): " << map.regions.size()
      << " regions, image length " << map.total << " bytes (" << Hex(map.total, 1)
      << "), the output size it needs\n";
  // One character per 1/64 of the range: the region copied last there, '.'
  // for a gap, '>' past the image's length.
  const uint64_t range = std::max<uint64_t>({map.total, map.end, 1});
  constexpr int kWidth = 64;
  std::string bar(kWidth, '.');
  for (int c = 0; c < kWidth; ++c) {
    const uint64_t at = range * (uint64_t)c / kWidth + range / (2 * kWidth);
    if (at >= map.total) bar[c] = ' ';
    for (size_t i = 0; i < map.regions.size(); ++i) {
      const MapRegion& r = map.regions[i];
      if (r.record_read && r.destination <= at && at < r.end())
        bar[c] = at >= map.total ? '>' : (char)('0' + i % 10);
    }
  }
  out << "  |" << bar << "|  " << Hex(0) << " to " << Hex(range) << "\n";
  for (size_t i = 0; i < map.regions.size(); ++i) {
    const MapRegion& r = map.regions[i];
    out << "  #" << i << "  ";
    if (r.record_read) {
      out << Hex(r.destination) << "-" << Hex(r.end()) << "  " << r.length << " bytes";
    } else {
      out << "record of " << r.record_size << " bytes, more than the " << kRegionRecordSize
          << " the module reads";
    }
    out << " (entry " << r.entry << ", data " << r.data_size << " bytes)\n";
  }
  for (const MapSpan& span : map.spans) out << "  " << SpanText(span) << "\n";
  return out.str();
}

std::string RegionMapSvg(const RegionMap& map, const std::string& title) {
  constexpr double kLeft = 40, kPlot = 860, kWidth = 960;
  constexpr double kImageTop = 70, kImageHeight = 44, kLaneTop = 150, kLaneHeight = 22;
  const uint64_t range = std::max<uint64_t>({map.total, map.end, 1});
  const double scale = kPlot / (double)range;
  auto x = [&](uint64_t at) { return kLeft + (double)at * scale; };
  auto num = [](double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    std::string s = text;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
  };
  const double lanes_end = kLaneTop + (double)map.regions.size() * (kLaneHeight + 6);
  const double axis_y = lanes_end + 10;
  const double notes_top = axis_y + 44;
  const double height = notes_top + 18.0 * (double)(map.spans.size() + 1) + 10;

  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" << num(kWidth)
      << "\" height=\"" << num(height) << "\" viewBox=\"0 0 " << num(kWidth) << " " << num(height)
      << "\" font-family=\"sans-serif\" font-size=\"12\" data-range=\"" << range
      << "\" data-total=\"" << map.total << "\">\n";
  out << "<title>" << XmlText(title) << "</title>\n";
  out << "<defs>\n"
      << "<pattern id=\"hatch\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\" "
         "patternTransform=\"rotate(45)\"><rect width=\"8\" height=\"8\" fill=\"#ffffff\"/>"
         "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"8\" stroke=\"#999999\" stroke-width=\"3\"/>"
         "</pattern>\n"
      << "<pattern id=\"cross\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\">"
         "<path d=\"M0,0 L6,6 M6,0 L0,6\" stroke=\"#c00000\" stroke-width=\"1.2\"/></pattern>\n"
      << "</defs>\n";
  out << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  out << "<text x=\"" << num(kLeft) << "\" y=\"24\" font-size=\"15\" font-weight=\"bold\">"
      << XmlText(title) << "</text>\n";
  out << "<text x=\"" << num(kLeft) << "\" y=\"44\">" << map.regions.size() << " regions of entry "
      << map.image_entry << "; image length (the regions' total) " << map.total << " bytes ("
      << Hex(map.total, 1) << "): the output buffer must hold that many</text>\n";

  // The image: regions in container order, each later one drawn over the
  // earlier ones, as the module copies them.
  out << "<text x=\"" << num(kLeft) << "\" y=\"" << num(kImageTop - 6)
      << "\" fill=\"#444444\">the image (later regions over earlier ones)</text>\n";
  out << "<g id=\"image\">\n";
  out << "<rect class=\"extent\" x=\"" << num(x(0)) << "\" y=\"" << num(kImageTop) << "\" width=\""
      << num(x(map.total) - x(0)) << "\" height=\"" << num(kImageHeight)
      << "\" fill=\"none\" stroke=\"#333333\"/>\n";
  std::ostringstream labels;  // drawn over the marks
  for (size_t i = 0; i < map.regions.size(); ++i) {
    const MapRegion& r = map.regions[i];
    if (!r.record_read) continue;
    const char* colour = kColours[i % (sizeof kColours / sizeof kColours[0])];
    out << "<rect class=\"region\" data-index=\"" << i << "\" data-destination=\"" << r.destination
        << "\" data-length=\"" << r.length << "\" x=\"" << num(x(r.destination)) << "\" y=\""
        << num(kImageTop) << "\" width=\"" << num(x(r.end()) - x(r.destination)) << "\" height=\""
        << num(kImageHeight) << "\" fill=\"" << colour
        << "\" stroke=\"#222222\" stroke-width=\"0.5\"><title>#" << i << ": " << Hex(r.destination)
        << "-" << Hex(r.end()) << ", " << r.length << " bytes</title></rect>\n";
    if (x(r.end()) - x(r.destination) > 28) {
      labels << "<text x=\"" << num(x(r.destination) + 4) << "\" y=\""
             << num(kImageTop + kImageHeight / 2 + 4)
             << "\" fill=\"#ffffff\" font-weight=\"bold\">#" << i << "</text>\n";
    }
  }
  for (const MapSpan& span : map.spans) {
    const char* kind = span.kind == MapSpan::Kind::kGap       ? "gap"
                       : span.kind == MapSpan::Kind::kOverlap ? "overlap"
                                                              : "beyond";
    const char* fill = span.kind == MapSpan::Kind::kGap       ? "url(#hatch)"
                       : span.kind == MapSpan::Kind::kOverlap ? "url(#cross)"
                                                              : "#c00000";
    const double top = span.kind == MapSpan::Kind::kOverlap ? kImageTop - 4 : kImageTop;
    const double tall = span.kind == MapSpan::Kind::kOverlap ? kImageHeight + 8 : kImageHeight;
    std::string named;  // the region that wins first
    for (auto it = span.regions.rbegin(); it != span.regions.rend(); ++it)
      named += (named.empty() ? "" : " ") + std::to_string(*it);
    out << "<rect class=\"" << kind << "\" data-start=\"" << span.start << "\" data-end=\""
        << span.end << "\" data-regions=\"" << named << "\" x=\"" << num(x(span.start)) << "\" y=\""
        << num(top) << "\" width=\"" << num(x(span.end) - x(span.start)) << "\" height=\""
        << num(tall) << "\" fill=\"" << fill << "\" fill-opacity=\""
        << (span.kind == MapSpan::Kind::kBeyond ? "0.35" : "1")
        << "\" stroke=\"#c00000\" stroke-width=\""
        << (span.kind == MapSpan::Kind::kGap ? "0" : "1.5") << "\"><title>"
        << XmlText(SpanText(span)) << "</title></rect>\n";
  }
  out << labels.str();
  out << "<line class=\"total\" x1=\"" << num(x(map.total)) << "\" y1=\"" << num(kImageTop - 14)
      << "\" x2=\"" << num(x(map.total)) << "\" y2=\"" << num(axis_y) << "\" stroke=\"#000000\" "
      << "stroke-dasharray=\"4 3\"/>\n";
  out << "</g>\n";

  // One lane per region, so that one hidden under later ones still shows.
  out << "<text x=\"" << num(kLeft) << "\" y=\"" << num(kLaneTop - 8)
      << "\" fill=\"#444444\">the regions in container order</text>\n<g id=\"lanes\">\n";
  for (size_t i = 0; i < map.regions.size(); ++i) {
    const MapRegion& r = map.regions[i];
    const double y = kLaneTop + (double)i * (kLaneHeight + 6);
    out << "<text x=\"" << num(kLeft - 6) << "\" y=\"" << num(y + kLaneHeight / 2 + 4)
        << "\" text-anchor=\"end\">#" << i << "</text>\n";
    if (!r.record_read) {
      out << "<text x=\"" << num(kLeft) << "\" y=\"" << num(y + kLaneHeight / 2 + 4)
          << "\" fill=\"#c00000\">record of " << r.record_size << " bytes, more than the "
          << kRegionRecordSize << " the module reads</text>\n";
      continue;
    }
    const char* colour = kColours[i % (sizeof kColours / sizeof kColours[0])];
    out << "<rect class=\"lane\" data-index=\"" << i << "\" x=\"" << num(x(r.destination))
        << "\" y=\"" << num(y) << "\" width=\"" << num(x(r.end()) - x(r.destination))
        << "\" height=\"" << num(kLaneHeight) << "\" fill=\"" << colour << "\"/>\n";
    const std::string label = Hex(r.destination) + "-" + Hex(r.end()) + ", " +
                              std::to_string(r.length) + " bytes (entry " +
                              std::to_string(r.entry) + ")";
    // The label beside the bar, on the side with room.
    const bool right = x(r.end()) + 8 + 7.0 * (double)label.size() < kWidth;
    out << "<text x=\"" << num(right ? x(r.end()) + 6 : x(r.destination) - 6) << "\" y=\""
        << num(y + kLaneHeight / 2 + 4) << "\"" << (right ? "" : " text-anchor=\"end\"") << ">"
        << XmlText(label) << "</text>\n";
  }
  out << "</g>\n";

  // The address axis: 0, the image's length and, past it, the range's end.
  out << "<g id=\"axis\">\n<line class=\"axis\" x1=\"" << num(x(0)) << "\" y1=\"" << num(axis_y)
      << "\" x2=\"" << num(x(range)) << "\" y2=\"" << num(axis_y)
      << "\" stroke=\"#000000\" data-range=\"" << range << "\"/>\n";
  std::set<uint64_t> ticks = {0, map.total, range};
  for (int q = 1; q < 4; ++q) ticks.insert(range * (uint64_t)q / 4);
  for (uint64_t t : ticks) {
    out << "<line x1=\"" << num(x(t)) << "\" y1=\"" << num(axis_y) << "\" x2=\"" << num(x(t))
        << "\" y2=\"" << num(axis_y + 5) << "\" stroke=\"#000000\"/>"
        << "<text x=\"" << num(x(t)) << "\" y=\"" << num(axis_y + 18) << "\" text-anchor=\"middle\""
        << (t == map.total ? " font-weight=\"bold\"" : "") << ">" << Hex(t, 1) << "</text>\n";
  }
  out << "<text x=\"" << num(x(map.total)) << "\" y=\"" << num(axis_y + 32) << "\" text-anchor=\""
      << (map.total * 2 > range ? "end" : "start")
      << "\">image length = output size needed: " << map.total << " bytes</text>\n</g>\n";

  // The legend: what the marks mean, then each gap and overlap in words.
  out << "<g id=\"legend\">\n";
  out << "<rect x=\"" << num(kLeft) << "\" y=\"" << num(notes_top - 10)
      << "\" width=\"14\" height=\"10\" fill=\"url(#hatch)\" stroke=\"#999999\"/><text x=\""
      << num(kLeft + 20) << "\" y=\"" << num(notes_top)
      << "\">gap: no region fills it</text>\n<rect x=\"" << num(kLeft + 200) << "\" y=\""
      << num(notes_top - 10) << "\" width=\"14\" height=\"10\" fill=\"url(#cross)\" "
      << "stroke=\"#c00000\"/><text x=\"" << num(kLeft + 220) << "\" y=\"" << num(notes_top)
      << "\">overlap: the later region's bytes win</text>\n";
  for (size_t i = 0; i < map.spans.size(); ++i) {
    out << "<text class=\"note\" x=\"" << num(kLeft) << "\" y=\""
        << num(notes_top + 18.0 * (double)(i + 1))
        << "\" font-family=\"monospace\" xml:space=\"preserve\">" << XmlText(SpanText(map.spans[i]))
        << "</text>\n";
  }
  out << "</g>\n</svg>\n";
  return out.str();
}

std::string WriteRegionMap(const PackageView& view, const std::filesystem::path& file,
                           const std::filesystem::path& svg_path) {
  InflateBudget budget;
  const std::optional<RegionMap> map = MapRegions(view, budget);
  if (!map) throw ToolError(file, "holds no region_image entry: there is no region map to draw");
  const std::string svg = RegionMapSvg(*map, "Region map of " + file.filename().string());
  WriteFile(svg_path, Bytes(svg.begin(), svg.end()));
  return RegionMapText(*map);
}

}  // namespace pkgtool
