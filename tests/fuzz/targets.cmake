# The libFuzzer targets: each NAME has tests/fuzz/fuzz_NAME.cpp, a seed corpus in
# tests/fuzz/corpus/NAME/ and the libraries listed in TARVOLIN_FUZZ_LIBS_NAME.
set(TARVOLIN_FUZZ_TARGETS
  command_line
  quality_profiles)

set(TARVOLIN_FUZZ_LIBS_command_line tarvolin_app_core)
set(TARVOLIN_FUZZ_LIBS_quality_profiles tarvolin_app_core)
list(APPEND TARVOLIN_FUZZ_TARGETS h264_decoder)
set(TARVOLIN_FUZZ_LIBS_h264_decoder tarvolin_media_codec)
