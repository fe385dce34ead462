# SPDX-License-Identifier: GPL-2.0-or-later
"""The Python boards-file builders make the same documents, key for key and
in the same order, as the C++ ones (tests/support/boards.h): both start from
tests/support/new_boards.json, and each language's own rules (a base or type
given, keys that replace, add or, given as None, remove) must agree."""
import json
import subprocess
import unittest

from harness import BIN, analog_board, boards_file, daq_board, serial_board


def python_documents():
    # The same calls, in the same order, as builders_dump.cpp.
    return [
        serial_board(),
        serial_board(0x310, eeprom=[1, 2], answer_reads=3),
        analog_board(),
        analog_board(16, 0x360, init_status=9, eeprom=[7]),
        daq_board(),
        daq_board(0x300, ad=[{"da": 1}], dio_in="loopback", da=None),
        boards_file([serial_board()]),
        boards_file([daq_board(), analog_board()], "real", init_status=7),
    ]


def ordered(text):
    """The JSON text with every object as its list of (key, value) pairs."""
    return json.loads(text, object_pairs_hook=list)


class BuildersTest(unittest.TestCase):
    def test_both_languages_build_the_same_documents(self):
        dumped = subprocess.run([str(BIN / "boards_builders_dump")], capture_output=True,
                                check=True, timeout=20).stdout
        cpp = ordered(dumped)
        python = ordered(json.dumps(python_documents()))
        self.assertEqual(len(cpp), len(python))
        for index, (left, right) in enumerate(zip(cpp, python)):
            with self.subTest(call=index):
                self.assertEqual(left, right)

    def test_a_key_given_as_none_is_removed_and_others_replace_in_place(self):
        board = daq_board(dio_out=5, da=None, extra=1)
        self.assertEqual(list(board), ["kind", "type", "base", "ad", "dio_in", "dio_out", "extra"])
        self.assertEqual(board["dio_out"], 5)


if __name__ == "__main__":
    unittest.main()
