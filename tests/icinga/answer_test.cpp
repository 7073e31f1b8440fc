// Reading the core's answers: only an answer in the API's own shape is the
// core's word; anything else is a failed road, never a delivery.

#include "icinga/answer.h"

#include <gtest/gtest.h>

namespace ostrell::icinga {
namespace {

// Tests how an HTTP status and body from the Icinga 2 API are turned into an outcome and a text
// for the log. readCheckResultAnswer handles the answers to a submitted check result, and
// readCreateAnswer those to the creation of an object. The same status can mean different things
// in the two: a well-formed 404 is a missing object in the first and a missing permission in the
// second. The last test covers how long or unprintable bodies are shortened for the log.
TEST(Answer, CheckResultAnswers) {
  // A status of 200 alone is not enough: an empty results list or an entry without a code counts
  // as Failed. The 404 appears twice, since only the one with the API's JSON error means a missing
  // object, while an HTML page may come from something else on the way. The code may also be
  // written as 200.0.
  static const struct {
    long status;
    const char* body;
    Outcome outcome;
    const char* text;
  } cases[] = {
      {200, R"({"results":[{"code":200,"status":"Successfully processed check result for object 'h!s'."}]})",
       Outcome::Delivered, "Successfully processed check result for object 'h!s'."},
      {200, R"({"results":[{"code":200.0,"status":"ok"}]})", Outcome::Delivered, "ok"},
      {404, R"({"error":404,"status":"No objects found."})", Outcome::NoSuchObject, "No objects found."},
      {400, R"({"results":[{"code":400,"status":"Invalid 'exit_status' for Host h1."}]})", Outcome::Invalid,
       "the core turned the result down (400): Invalid 'exit_status' for Host h1."},
      {401, R"({"error":401,"status":"Unauthorized. Please check your user credentials."})", Outcome::Refused,
       "the core refused the agent's credentials (401): Unauthorized. Please check your user credentials."},
      {403, R"({"error":403,"status":"No permission to access this resource."})", Outcome::Refused,
       "the API user may not do this (403): No permission to access this resource."},
      {503, R"({"error":503,"status":"Icinga is reloading."})", Outcome::Failed,
       "the core is not ready (503): Icinga is reloading."},
      {500, "oops", Outcome::Failed, "the core failed the call (500): \"oops\""},
      {200, "<html>OK</html>", Outcome::Failed, "an answer that is not the API's (200): \"<html>OK</html>\""},
      {200, R"({"results":[]})", Outcome::Failed, "an answer that is not the API's (200): \"{\"results\":[]}\""},
      {200, R"({"results":[{"status":"no code"}]})", Outcome::Failed,
       "an answer that is not the API's (200): \"{\"results\":[{\"status\":\"no code\"}]}\""},
      {404, "<html>Not Found</html>", Outcome::Failed,
       "an answer that is not the API's (404): \"<html>Not Found</html>\""},
      {302, "", Outcome::Failed, "an answer that is not the API's (302): \"\""},
  };
  for (const auto& c : cases) {
    Answer a = readCheckResultAnswer(c.status, c.body);
    // Compared by name, so a failure prints words and not enum numbers.
    EXPECT_EQ(outcomeName(a.outcome), outcomeName(c.outcome)) << c.status << " " << c.body;
    EXPECT_EQ(a.text, c.text) << c.status << " " << c.body;
    // The HTTP status is kept in the answer whatever the outcome.
    EXPECT_EQ(a.status, c.status);
  }
}

// A 500 has three meanings here. If the errors say the object already exists, the goal is reached
// and it counts as Delivered. Other listed errors make it Invalid, with the status and the errors
// joined in the text. A server error without the API's JSON, such as the empty 502, is Failed.
TEST(Answer, CreateAnswers) {
  static const struct {
    long status;
    const char* body;
    Outcome outcome;
    const char* text;
  } cases[] = {
      {200, R"({"results":[{"code":200,"status":"Object was created"}]})", Outcome::Delivered, "Object was created"},
      {500,
       R"({"results":[{"code":500,"errors":["Object 'h1!s2' already exists."],"status":"Object could not be created."}]})",
       Outcome::Delivered, "Object 'h1!s2' already exists."},
      {500,
       R"({"results":[{"code":500,"errors":["Error: Import references unknown template: 'x'"],"status":"Object could not be created."}]})",
       Outcome::Invalid,
       "the core could not make the object (500): Object could not be created. Error: Import references unknown "
       "template: 'x'"},
      {403, R"({"error":403,"status":"No permission."})", Outcome::Refused,
       "the API user may not do this (403): No permission."},
      {404,
       R"({"error":404,"status":"The requested path 'v1/objects/services/h!s' could not be found or the request method is not valid for this path."})",
       Outcome::Refused,
       "the API user may not create objects of this type (404; objects/create/...): The requested path "
       "'v1/objects/services/h!s' could not be found or the request method is not valid for this path."},
      {200, "{}", Outcome::Failed, "an answer that is not the API's (200): \"{}\""},
      {502, "", Outcome::Failed, "the core failed the call (502): \"\""},
  };
  for (const auto& c : cases) {
    Answer a = readCreateAnswer(c.status, c.body);
    EXPECT_EQ(outcomeName(a.outcome), outcomeName(c.outcome)) << c.body;
    EXPECT_EQ(a.text, c.text) << c.body;
  }
}

TEST(Answer, LongAndControlBodiesAreCutAndBlanked) {
  // A foreign body is quoted and cut after 200 bytes, with the dots outside the quotes. The escape
  // sequence lies after the cut and disappears with it.
  Answer a = readCheckResultAnswer(200, std::string(300, 'x') + "\x1b[31m");
  EXPECT_EQ(a.text, "an answer that is not the API's (200): \"" + std::string(200, 'x') + "\"...");
  // The API's own text may be much longer than a foreign body. The two-byte é takes up bytes 1024
  // and 1025, so a cut at 1024 would split it; the whole letter is dropped and 1023 bytes remain.
  a = readCheckResultAnswer(404, R"({"error":404,"status":")" + std::string(1023, 'x') + "\xc3\xa9" + R"("})");
  EXPECT_EQ(outcomeName(a.outcome), "no such object");
  EXPECT_EQ(a.text, std::string(1023, 'x') + "...");
  // The escape byte and the line break each become one space, so a body can't colour the log or
  // start a new line in it. The printable rest, "[31m", stays.
  a = readCheckResultAnswer(200, "a\x1b[31m\nb");
  EXPECT_EQ(a.text, "an answer that is not the API's (200): \"a [31m b\"");
}

}  // namespace
}  // namespace ostrell::icinga
