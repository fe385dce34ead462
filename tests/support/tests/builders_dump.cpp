// SPDX-License-Identifier: GPL-2.0-or-later
// Prints, as one JSON array, the documents the C++ boards-file builders make
// for the calls that test_builders.py makes with the Python builders.
#include <cstdio>

#include "support/boards.h"

int main() {
  using testsupport::Json;
  const Json documents = Json::array({
      testsupport::serialBoard(),
      testsupport::serialBoard(0x310, {{"eeprom", {1, 2}}, {"answer_reads", 3}}),
      testsupport::analogBoard(),
      testsupport::analogBoard(16, 0x360, {{"init_status", 9}, {"eeprom", {7}}}),
      testsupport::daqBoard(),
      testsupport::daqBoard(
          0x300, {{"ad", Json::array({Json{{"da", 1}}})}, {"dio_in", "loopback"}, {"da", nullptr}}),
      testsupport::boardsFile(Json::array({testsupport::serialBoard()})),
      testsupport::boardsFile(Json::array({testsupport::daqBoard(), testsupport::analogBoard()}),
                              "real", {{"init_status", 7}}),
  });
  std::puts(documents.dump().c_str());
  return 0;
}
