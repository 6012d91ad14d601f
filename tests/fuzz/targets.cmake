# The libFuzzer targets: each NAME has tests/fuzz/fuzz_NAME.cpp, a seed corpus in
# tests/fuzz/corpus/NAME/ and the libraries listed in TARVOLIN_FUZZ_LIBS_NAME.
set(TARVOLIN_FUZZ_TARGETS
  command_line
  quality_profiles
  frame_reader
  relay_decoders)

set(TARVOLIN_FUZZ_LIBS_command_line tarvolin_app_core)
set(TARVOLIN_FUZZ_LIBS_quality_profiles tarvolin_app_core)
set(TARVOLIN_FUZZ_LIBS_frame_reader tarvolin_relay)
set(TARVOLIN_FUZZ_LIBS_relay_decoders tarvolin_relay)

list(APPEND TARVOLIN_FUZZ_TARGETS protected_blob identity_file)
set(TARVOLIN_FUZZ_LIBS_protected_blob tarvolin_platform)
set(TARVOLIN_FUZZ_LIBS_identity_file tarvolin_device)
list(APPEND TARVOLIN_FUZZ_TARGETS h264_decoder)
set(TARVOLIN_FUZZ_LIBS_h264_decoder tarvolin_media_codec)

list(APPEND TARVOLIN_FUZZ_TARGETS relay_server_options)
set(TARVOLIN_FUZZ_LIBS_relay_server_options tarvolin_relay_server)
list(APPEND TARVOLIN_FUZZ_TARGETS relay_server_frame_gate)
set(TARVOLIN_FUZZ_LIBS_relay_server_frame_gate tarvolin_relay_server)
