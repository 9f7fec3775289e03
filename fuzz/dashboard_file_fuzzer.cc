// Shapes arbitrary content into the body to send. Checked: content that is not a model or a
// resource (and an import request without a folder) goes out byte for byte; every body built, and
// an import request with a folder spliced in, is one JSON object whose members say what they
// should (the model first, its uid the body's, no top-level id but null; the folder where asked);
// the model the server would store lies within the body, an object (a built body's own model);
// shaping the same content twice gives the same; a uid made from the bytes as a file name fits.
//
// Input: one control byte (bit 0: the service's folder; bit 1: a datasource mapping; bit 2: the
// server's datasources fail), then the content.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "support/ascii.h"
#include "support/json_reader.h"
#include "updater/dashboard_file.h"

namespace {

using support::JsonKind;
using support::JsonReader;

// Whether `text` is one JSON object, with only white space after it.
bool isObject(std::string_view text) {
  JsonReader json(text);
  auto kind = json.PeekKind();
  if (!kind || *kind != JsonKind::Object || !json.Skip()) return false;
  return text.find_first_not_of(" \t\r\n", json.Offset()) == std::string_view::npos;
}

// The raw value of each top-level member of the object whose name `match` accepts.
template <class Match>
std::vector<std::string> members(std::string_view text, Match match) {
  std::vector<std::string> found;
  JsonReader json(text);
  FUZZ_CHECK(json.BeginObject().has_value());
  std::string_view name;
  while (json.NextMember(name).value_or(false)) {
    const bool wanted = match(name);
    FUZZ_CHECK(json.PeekKind().has_value());
    const size_t begin = json.Offset();
    FUZZ_CHECK(json.Skip().has_value());
    if (wanted) found.emplace_back(text.substr(begin, json.Offset() - begin));
  }
  return found;
}

std::string decoded(std::string_view value) {
  JsonReader json(value);
  auto text = json.ReadString();
  FUZZ_CHECK(text.has_value());
  return std::string(*text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);

  const grafana::Folder folder{"team", 7, "Team"};
  const std::map<std::string, std::string, std::less<>> mapping = {{"DS", "m"}};
  const std::vector<grafana::Datasource> server = {{"p1", "P", "prometheus", true}, {"l1", "L", "loki", false}};
  updater::ShapeOptions options{.fileName = "fuzz-dashboard.json",
                                .datasourceUids = (control & 2) != 0 ? &mapping : nullptr,
                                .serverDatasources =
                                    [&]() -> support::Expected<const std::vector<grafana::Datasource>*> {
                                  if ((control & 4) != 0) return support::Fail("no answer");
                                  return &server;
                                },
                                .folder = (control & 1) != 0 ? &folder : nullptr};

  auto body = updater::ShapeDashboardFile(content, options);
  auto again = updater::ShapeDashboardFile(content, options);
  FUZZ_CHECK(body.has_value() == again.has_value());
  if (!body) {
    FUZZ_CHECK(body.error() == again.error());
    FUZZ_CHECK(!body.error().Message().empty());
  } else {
    FUZZ_CHECK(body->bytes == again->bytes && body->uid == again->uid && body->shape == again->shape);
    using Shape = updater::DashboardBody::Shape;
    if (body->shape == Shape::Other || (body->shape == Shape::ImportRequest && options.folder == nullptr)) {
      FUZZ_CHECK(body->bytes == content);
    } else {
      FUZZ_CHECK(isObject(body->bytes));
      if (options.folder != nullptr) {
        for (const char* name : {"folderUid", "folderId"}) {
          auto values = members(body->bytes, [&](std::string_view n) { return support::EqualFoldAscii(n, name); });
          FUZZ_CHECK(!values.empty());
          for (const auto& value : values) FUZZ_CHECK(value == (name[6] == 'U' ? "\"team\"" : "7"));
        }
      }
    }
    if (body->stored) {
      FUZZ_CHECK(body->stored->modelBegin + body->stored->modelSize <= body->bytes.size());
      FUZZ_CHECK(isObject(body->Model()));
      if (options.folder != nullptr) FUZZ_CHECK(body->stored->folderUid == "team");
    }
    if (body->shape == Shape::Resource || body->shape == Shape::BareModel) {
      FUZZ_CHECK(body->bytes.starts_with("{\"dashboard\":{"));
      FUZZ_CHECK(!body->uid.empty());
      auto models = members(body->bytes, [](std::string_view n) { return n == "dashboard"; });
      FUZZ_CHECK(models.size() == 1);
      FUZZ_CHECK(body->stored && body->Model() == models[0]);
      auto uids = members(models[0], [](std::string_view n) { return n == "uid"; });
      FUZZ_CHECK(!uids.empty() && decoded(uids.back()) == body->uid);
      for (const auto& id : members(models[0], [](std::string_view n) { return n == "id"; })) FUZZ_CHECK(id == "null");
    }
  }

  const std::string uid = updater::DerivedUid(content);
  FUZZ_CHECK(!uid.empty() && uid.size() <= 40);
  FUZZ_CHECK(uid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
             std::string::npos);
  return 0;
}
