#!/usr/bin/python3
"""Checks the command-line program's embedded message table (cli/messages.json) as a JSON file:
its keys in table order, a non-empty English and German text for each, and the layout of the
texts that the program prints whole (usage and the key-list header)."""
import collections
import json
import os
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "..", "..", "cli", "messages.json")
DATA = os.path.join(HERE, "data")

KEYS = [
    "usage", "cannot_find_file", "output_file_exists", "passphrase", "encrypt_failed", "decrypt_failed",
    "adding_key_failed", "list_keys_failed", "purge_key_failed", "rename_key_failed", "already_encrypted",
    "already_plain", "init_failed", "error_integrity", "error_kek_not_derived", "need_passphrase",
    "wrong_passphrase", "weak_passphrase", "error_config", "error_multiple_keys_with_same_name",
    "error_specified_key_not_found", "error_key_not_available", "key_ring_empty", "key_ring_header",
    "error_key_with_name_already_exists", "error_no_key_in_plain_file", "error_encryption_state",
    "error_other_key_with_same_guid", "error_file_has_several_names", "error_file_changed_during_run",
    "error_file_written_during_run", "error_output_left_behind", "error_other_file_aside",
    "error_other_file_stands_at", "error_replaced_file_left", "error_access_not_given", "access_should_be",
    "error_not_on_disk", "error_invalid_key_name", "error_secret_lost", "error_keyring_locked",
    "error_keyring_unavailable", "error_keyring_failed", "error_keyring_no_answer", "error_key_database",
    "error_stored_key_unreadable", "reason_no_space", "reason_quota", "reason_read_only",
    "reason_permission", "reason_name_too_long", "reason_not_found", "reason_io",
    "reason_changed_while_read", "not_regular_file", "error_link_of_other_user",
    "error_link_movable_by_others", "error_settings_folder", "error_no_settings_folder",
    "error_keyring_not_created",
]
DESKTOP_TABLE = os.path.join(HERE, "..", "..", "ombreluneui", "messages.json")


def load_table():
    with open(TABLE, "rb") as f:
        raw = f.read()
    return raw, json.loads(raw.decode("utf-8"), object_pairs_hook=collections.OrderedDict)


def read_fixture(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read().decode("utf-8")


class MessageTableTest(unittest.TestCase):
    def setUp(self):
        self.raw, self.table = load_table()

    def test_keys_in_table_order_with_english_then_german(self):
        self.assertEqual(list(self.table), KEYS)
        for key, texts in self.table.items():
            with self.subTest(key=key):
                self.assertEqual(list(texts), ["en", "de"])
                self.assertTrue(texts["en"])
                self.assertTrue(texts["de"])

    def test_failure_reasons_read_the_same_in_both_programs(self):
        with open(DESKTOP_TABLE, encoding="utf-8") as f:
            desktop = json.load(f)
        reasons = [key for key in self.table if key.startswith("reason_")]
        self.assertEqual(len(reasons), 8)
        for key in reasons:
            with self.subTest(key=key):
                self.assertEqual(desktop[key], self.table[key])

    def test_key_names_never_contain_the_path_separator(self):
        # The lookup splits paths at ".", so a key with a dot could never be found.
        for key in self.table:
            self.assertNotIn(".", key)

    def test_usage_texts_are_exact(self):
        for lang, lines in (("en", 54), ("de", 57)):
            with self.subTest(lang=lang):
                usage = self.table["usage"][lang]
                self.assertEqual(usage, read_fixture("usage.%s.txt" % lang))
                self.assertTrue(usage.endswith("\n\n\n"))
                self.assertFalse(usage.endswith("\n\n\n\n"))
                body = usage[:-2].split("\n")[:-1]
                self.assertEqual(len(body), lines)
                self.assertNotIn("\t", usage)
                for line in body:
                    self.assertEqual(line, line.rstrip(" "), repr(line))

    def test_key_list_header_layout(self):
        rule = "  " + "-" * 38 + "  " + "-" * 38
        columns = "  Name" + " " * 36 + "GUID"
        for lang, title in (("en", "Keys:"), ("de", "Schlüssel:")):
            with self.subTest(lang=lang):
                self.assertEqual(self.table["key_ring_header"][lang],
                                 "\n".join([title, "", columns, rule]))
        # The GUID column starts under the word GUID: two blanks, 38 name bytes, two blanks.
        self.assertEqual(columns.index("GUID"), 42)

    def test_prefix_messages_end_with_a_colon_for_the_appended_path(self):
        for key in ("encrypt_failed", "decrypt_failed", "adding_key_failed", "already_encrypted",
                    "already_plain", "error_kek_not_derived", "error_no_key_in_plain_file",
                    "error_encryption_state", "error_other_key_with_same_guid",
                    "error_file_has_several_names", "passphrase"):
            for lang in ("en", "de"):
                self.assertTrue(self.table[key][lang].endswith(":"), (key, lang))

    def test_table_is_utf8_without_a_byte_order_mark(self):
        self.assertFalse(self.raw.startswith(b"\xef\xbb\xbf"))
        self.raw.decode("utf-8")


if __name__ == "__main__":
    unittest.main()
