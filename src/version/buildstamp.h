/*
 * Declares the stamps as C strings, numbers included, which Version() hands on unparsed; none may
 * be null, since each is turned into a std::string.
 */
#pragma once
// The facts stamped by cmake/BuildStampGen.cmake into gen/buildstamp.cpp.

namespace ostrell::version::stamp {

extern const char* const sourceControl;
extern const char* const version;
extern const char* const commitHash;
extern const char* const commitShort;
extern const char* const numCommitsAfterTag;
extern const char* const isDirty;
extern const char* const buildTime;
extern const char* const buildUser;
extern const char* const buildSudoUser;
extern const char* const buildHost;

}  // namespace ostrell::version::stamp
