// A small record hierarchy for the reader and writer tests: every presence, nesting, a list, a map
// and an optional value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.hpp"

namespace quarvel::json::testing {

// Every field required, like a chunk of a release.
struct Leaf {
  std::string h;
  std::uint64_t s = 0;
  std::uint64_t z = 0;
  bool operator==(const Leaf&) const = default;
};

constexpr auto json_record(Tag<Leaf>) {
  return record<Leaf>("Leaf", required("h", &Leaf::h), required("s", &Leaf::s),
                      required("z", &Leaf::z));
}

// Every field may be left out of both forms; the url is not written when it is empty.
struct Note {
  std::string version;
  std::vector<std::string> items;
  std::string url;
  bool operator==(const Note&) const = default;
};

constexpr auto json_record(Tag<Note>) {
  return record<Note>(
      "Note", defaulted("version", &Note::version), defaulted("items", &Note::items),
      omitted_when(defaulted("url", &Note::url), [](const std::string& s) { return s.empty(); }));
}

// The top record: required, optional (needed in the array form), defaulted nested record, a list
// of records, and a defaulted map; the label is left out of the text when absent.
struct Node {
  std::uint32_t schema = 0;
  std::string name;
  std::optional<std::string> label;
  Note note;
  std::vector<Leaf> leaves;
  std::map<std::string, std::int32_t> counts;
  bool operator==(const Node&) const = default;
};

constexpr auto json_record(Tag<Node>) {
  return record<Node>("Node", required("schema", &Node::schema), required("name", &Node::name),
                      omitted_when_absent(optional("label", &Node::label)),
                      defaulted("note", &Node::note), required("leaves", &Node::leaves),
                      defaulted("counts", &Node::counts));
}

// One field, for the singular "element".
struct Single {
  std::string path;
  bool operator==(const Single&) const = default;
};

constexpr auto json_record(Tag<Single>) {
  return record<Single>("Single", required("path", &Single::path));
}

// A record whose left-out fields start from values of its own.
struct Tuned {
  bool motion = false;
  std::string route;
  bool operator==(const Tuned&) const = default;
};

constexpr auto json_record(Tag<Tuned>) {
  return record<Tuned>("Tuned", defaulted("motion", &Tuned::motion),
                       defaulted("route", &Tuned::route));
}

inline Tuned json_initial(Tag<Tuned>) {
  return Tuned{true, "direct"};
}

// A record that nests itself: in the array form every level of it is one more array.
struct Tree {
  std::vector<Tree> children;
  bool operator==(const Tree&) const = default;
};

constexpr auto json_record(Tag<Tree>) {
  return record<Tree>("Tree", defaulted("children", &Tree::children));
}

}  // namespace quarvel::json::testing
