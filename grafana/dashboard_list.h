#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace grafana {

// The server's dashboards as resources (12.0 and later): the group, and the version the import
// route stores at, the only one whose bodies compare with a file's model unchanged.
inline constexpr std::string_view kDashboardGroupPath = "/apis/dashboard.grafana.app/";
inline constexpr std::string_view kStoredVersion = "v0alpha1";
// The Accept field that asks for the items' metadata alone.
inline constexpr std::string_view kMetadataOnlyAccept = "application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1";

// What the group's answer offers: its versions (e.g. "v0alpha1", "v1beta1").
struct DashboardGroup {
  std::vector<std::string> versions;
  bool Offers(std::string_view version) const;
  bool operator==(const DashboardGroup&) const = default;
};

// One dashboard of a list page.
struct ListedDashboard {
  std::string uid;          // metadata.name
  int64_t generation = 0;   // metadata.generation: the stored version
  std::string folderUid;    // the annotation grafana.app/folder; "" for General ("general" too)
  // status.conversion says the body failed to convert or was stored at another version: it is
  // not what the server stored, and is read by uid instead.
  bool converted = false;
  // The body as the read by uid gives it ("uid" added back, first); none in a metadata answer.
  std::optional<std::string> model;
};

// One page of a list: its items in order and the token of the next page ("" at the end).
struct DashboardPage {
  std::vector<ListedDashboard> items;
  std::string continueToken;
};

// Reads the group's answer; an error when it is no object.
support::Expected<DashboardGroup> DecodeDashboardGroup(std::string_view body);

// Reads a list page (a full list or a PartialObjectMetadataList): "items" an array of objects
// each with a non-empty string metadata.name; anything else is "malformed list page: WHY".
support::Expected<DashboardPage> DecodeDashboardPage(std::string_view body);

// `spec`, an object's text, with "uid":UID as its first member.
std::string ModelWithUid(std::string_view spec, std::string_view uid);

}  // namespace grafana
