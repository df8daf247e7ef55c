// The executable of the shell page tests: their code and main come from static libraries (see
// tests/shell/CMakeLists.txt), so that none of the standard library's templates is exported here.
