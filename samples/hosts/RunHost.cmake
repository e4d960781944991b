# Runs a sample host on this folder and compares its standard output with
# expected.txt plus the host's own last line.
#   cmake -DHOST=<program> -DNAME=<cpp_host|c_host> -DROOT=<this folder> -P RunHost.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${HOST} ${ROOT} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
file(READ ${ROOT}/expected.txt expected)
string(APPEND expected "${NAME}: done\n")
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "${NAME} exited with ${rc}\n--- got\n${out}--- expected\n${expected}--- stderr\n${err}")
endif()
