// The one reading of the page's messages: what a command and an operation read as, where each
// argument's value is, and what is no message of the bridge.
#include "app/startup/page_message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/base/constants.hpp"

namespace quarvel::startup {
namespace {

// The arguments stay as raw text, and looking up a member returns its piece of that text without
// decoding it.
TEST(PageMessage, ACommandKeepsItsArgumentsAsThePageWroteThem) {
  const std::string args = R"({"name":"a","password":"p\u00e9","remember":true,"extra":[1,{}]})";
  auto message = read_page_message(R"({"kind":"call","cmd":"login","args":)" + args + "}");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->kind, "call");
  EXPECT_EQ(message->cmd, "login");
  ASSERT_TRUE(message->args);
  EXPECT_EQ(message->args->text(), args) << "the page's own text, never written again";
  EXPECT_EQ(message->args->member("password"), R"("p\u00e9")") << "found, not read";
  EXPECT_EQ(message->args->member("remember"), "true");
  EXPECT_EQ(message->args->member("extra"), "[1,{}]");
  // An absent member gives nullopt, not an error: unreadable() below stays empty too.
  EXPECT_EQ(message->args->member("missing"), std::nullopt);
  EXPECT_EQ(message->args->unreadable(), std::nullopt);
}

TEST(PageMessage, TextMembersReadAsTextOrEmptyAndTheLaterOfARepeatedKeyHolds) {
  struct Case {
    const char* text;
    const char* kind;
    const char* cmd;
    const char* module;
    const char* op;
    const char* event;
    const char* member_k;  // of args; null: no args
  };
  // In the second row members of the wrong type read as empty and the message still stands. In the
  // third the later "kind" and the later "args" win, and within those the later "k", so
  // member("k") is "3". In the fourth the later "kind" is 5, which reads as empty; the earlier
  // "call" does not come back.
  const Case cases[] = {
      {R"({"kind":"op","module":"event","op":"listen","event":"remote"})", "op", "", "event",
       "listen", "remote", nullptr},
      {R"({"kind":1,"cmd":["x"],"module":null,"op":{},"event":true,"args":{}})", "", "", "", "", "",
       nullptr},
      {R"({"kind":"op","kind":"call","cmd":"a","args":{"k":1},"args":{"k":2,"k":3}})", "call", "a",
       "", "", "", "3"},
      {R"({"cmd":"a","kind":"call","kind":5,"other":{"deep":[[["x"]]]},"args":{"k":"v"}})", "", "a",
       "", "", "", R"("v")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto message = read_page_message(c.text);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->kind, c.kind);
    EXPECT_EQ(message->cmd, c.cmd);
    EXPECT_EQ(message->module, c.module);
    EXPECT_EQ(message->op, c.op);
    EXPECT_EQ(message->event, c.event);
    // A null member_k skips the arguments: the second row does carry an empty object, which is not
    // looked at.
    if (c.member_k) {
      ASSERT_TRUE(message->args);
      EXPECT_EQ(message->args->member("k"), c.member_k);
    }
  }
}

// Arguments of the wrong type do not spoil the message. It reads, and the error waits in args for
// whoever needs them.
TEST(PageMessage, ArgumentsThatAreNoObjectKeepTheirReadingError) {
  for (const char* args : {"[1]", "5", "null", R"("text")"}) {
    SCOPED_TRACE(args);
    auto message =
        read_page_message(std::string(R"({"kind":"call","cmd":"c","args":)") + args + "}");
    ASSERT_TRUE(message);
    ASSERT_TRUE(message->args);
    EXPECT_EQ(message->args->text(), args);
    ASSERT_TRUE(message->args->unreadable());
    // Positions in the error therefore count from the start of the arguments, not from the start
    // of the message.
    EXPECT_EQ(message->args->unreadable(), PageArgs::read(args).unreadable())
        << "the same error as the arguments on their own";
    EXPECT_EQ(message->args->member("k"), std::nullopt);
  }
  EXPECT_EQ(PageArgs::read("[1]").unreadable(),
            "invalid type: sequence, expected a map at line 1 column 0");
  // {"k":1} takes columns 1 to 7 and the space column 8, so the stray x is at column 9.
  EXPECT_EQ(PageArgs::read(R"({"k":1} x)").unreadable(), "trailing characters at line 1 column 9");
  // The object before the stray x was complete, yet none of its members are given out.
  EXPECT_EQ(PageArgs::read(R"({"k":1} x)").member("k"), std::nullopt) << "nothing half-read";
}

TEST(PageMessage, WhatIsNoMessageOfTheBridge) {
  // Broken JSON inside args, as in {"a":}, refuses the whole message, unlike well-formed arguments
  // of the wrong type. The byte \xff never occurs in UTF-8, and the last text lacks its closing
  // brace.
  for (const char* text : {"", "not json", "[1]", R"("text")", R"({"kind":"call"} x)",
                           R"({"kind":"call",})", R"({"kind":"call","args":{"a":}})",
                           "{\"kind\":\"\xff\"}", R"({"kind":"call","cmd":"a","args":{"k":1})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_page_message(text));
  }
}

TEST(PageMessage, AMessageIsReadUpToTheBoundAndNotAByteAbove) {
  // A message that reads, padded after its value with the white space JSON allows there.
  const std::string message = R"({"kind":"call","cmd":"a","args":{}})";
  std::string at_bound = message;
  // Fills up with spaces to exactly the bound, so the JSON value itself is unchanged.
  at_bound.resize(constants::max_outside_bytes, ' ');
  const auto read = read_page_message(at_bound);
  ASSERT_TRUE(read) << "at the bound it is read";
  EXPECT_EQ(read->cmd, "a");
  // One more space is still valid JSON, so only the size can cause the refusal.
  at_bound.push_back(' ');
  EXPECT_FALSE(read_page_message(std::move(at_bound))) << "above the bound, not read at all";
}

}  // namespace
}  // namespace quarvel::startup
