// The allow-list of the page's shell operations.
#include "app/context/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/context/app_context.hpp"

namespace quarvel::context {
namespace {

TEST(PermissionsTest, GrantsExactlyTheOperationsThePageUsesForMainAndTheAppOrigin) {
  PermissionTable table(granted_operations, "main", app_origin);
  // The list has to stay in ascending order, so a new operation goes in at its sorted place, not
  // at the end.
  ASSERT_TRUE(std::is_sorted(std::begin(granted_operations), std::end(granted_operations)));
  struct Case {
    std::string_view module, op;
    bool allowed;
  };
  // Names are compared whole and with their case: "Window" and "Close" are refused though
  // window.close is granted, and the empty pair matches nothing.
  const Case cases[] = {
      {"event", "listen", true},
      {"event", "unlisten", true},
      {"window", "close", true},
      {"window", "minimize", true},
      {"window", "start_dragging", true},
      {"window", "toggle_maximize", true},
      {"window", "maximize", false},
      {"window", "set_size", false},
      {"window", "set_position", false},
      {"window", "hide", false},
      {"window", "set_title", false},
      {"app", "exit", false},
      {"event", "emit", false},
      {"webview", "set_zoom", false},
      {"Window", "close", false},
      {"window", "Close", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module) + "." + std::string(c.op));
    EXPECT_EQ(table.allows(c.module, c.op, "main", app_origin), c.allowed);
    EXPECT_FALSE(table.allows(c.module, c.op, "other", app_origin)) << "another window";
    EXPECT_FALSE(table.allows(c.module, c.op, "main", "http://127.0.0.1:9")) << "another origin";
    EXPECT_FALSE(table.allows(c.module, c.op, "main", "quarvel://other")) << "another host";
  }
}

}  // namespace
}  // namespace quarvel::context
