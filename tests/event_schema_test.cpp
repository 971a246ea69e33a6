// The validator of tests/event_schema.h on docs/events.schema.json: events
// as the program writes them fit, and each way of drifting is named.
#include "tests/event_schema.h"

#include <gtest/gtest.h>

namespace lumeno::test {
namespace {

TEST(EventSchema, AcceptsTheProgramsEventsAndNamesWhatDoesNotFit) {
  struct Case {
    std::string line;
    std::string why;  // empty: the event fits; else a piece of the reason
  };
  // Cases that fit are events as the program writes them. Each failing case drifts in one way and
  // expects the place and reason, such as a value outside an enum, a wrong type, a value below a
  // minimum or above a maximum, a missing or extra member, a repeated item, or a "t" that matches
  // no alternative.
  const Case cases[] = {
      {R"({"ms":-250,"n":1600,"t":"pcm","track":"me"})", ""},
      {R"({"me":0.512,"t":"level","them":0})", ""},
      {R"({"id":-5,"ms":61235,"muted":false,"t":"mic-muted"})", ""},
      {R"({"name":null,"t":"mic","uid":null})", ""},
      {R"({"code":"own-sound-in","t":"warn"})", ""},
      {R"({"endMs":900,"final":true,"startMs":100,"t":"speech","text":"hello",)"
       R"("track":"them","words":[{"endMs":900,"startMs":100,"text":"hello"}]})", ""},
      {R"({"t":"speech-ready","tracks":[]})", ""},
      {R"({"ms":0,"n":1600,"t":"pcm","track":"both"})", "/track: \"both\" is not one of"},
      {R"({"ms":0.5,"n":1,"t":"pcm","track":"me"})", "/ms: 0.5 is not of type \"integer\""},
      {R"({"ms":0,"n":0,"t":"pcm","track":"me"})", "/n: 0 is below 1"},
      {R"({"me":1.5,"t":"level","them":0})", "/me: 1.5 is above 1"},
      {R"({"t":"level","them":0})", "\"me\" is missing"},
      {R"({"code":"loud","t":"warn"})", "/code: \"loud\" is not one of"},
      {R"({"name":"Mic","t":"mic","uid":7})", "/uid: 7 is not of type [\"string\",\"null\"]"},
      {R"({"extra":1,"t":"speech-off"})", "\"extra\" is not an allowed member"},
      {R"({"endMs":1,"final":true,"startMs":0,"t":"speech","text":"a","track":"me","words":[{"text":"a"}]})",
       "/words/0: \"startMs\" is missing"},
      {R"({"t":"speech-ready","tracks":["me","me"]})", "\"me\" is there twice"},
      {R"({"t":"unparsable"})", "/t: \"unparsable\" is not one of"},
      {R"({"level":1})", "\"t\" is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // nlohmann::json::parse throws on text that is not JSON, so each case line must be valid JSON
    // on its own.
    auto why = eventSchema().mismatch(nlohmann::json::parse(c.line));
    if (c.why.empty()) {
      // The streamed *why is only evaluated when the expectation fails, which is exactly when why
      // holds a reason.
      EXPECT_FALSE(why) << *why;
    } else {
      // ASSERT ends the test when there is no reason, so the dereference below never meets an
      // empty optional.
      ASSERT_TRUE(why);
      // This is a substring match, so a case names only a piece of the reason. For example, "/n: 0
      // is below 1" passes when the same words appear inside a longer message.
      EXPECT_NE(why->find(c.why), std::string::npos) << *why;
    }
  }
}

}  // namespace
}  // namespace lumeno::test
