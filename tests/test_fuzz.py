"""A short differential fuzzing run of `encrypt` (the long one: tools/fuzz_encrypt.py)."""
import random
import unittest
import warnings

from harness import fuzz, loaded


class Differential(loaded.TestCase):
    def test_thousand_cases_on_each_path(self):
        encrypt = loaded.load().encrypt
        for path in fuzz.PATHS:
            with self.subTest(path), warnings.catch_warnings():
                # Seeding with a list is refused either way; no warning is compared.
                warnings.simplefilter("ignore", DeprecationWarning)
                mismatches = fuzz.run(encrypt, 1000, seed=20261213, path=path)
                self.assertEqual(mismatches[:5], [])

    def test_the_comparison_sees_a_difference(self):
        def off_by_one(*args, **kwargs):
            result = fuzz.reference_call(*args, **kwargs)
            if result:
                result[0] ^= 1
            return result

        self.assertNotEqual(fuzz.run(off_by_one, 300, seed=1), [])

    def test_the_comparison_counts_draws(self):
        def drawing_twice(*args, **kwargs):
            result = fuzz.reference_call(*args, **kwargs)
            random.Random(0).randint(0, 1)
            return result

        self.assertNotEqual(fuzz.run(drawing_twice, 300, seed=1, path="counted"), [])


if __name__ == "__main__":
    unittest.main()
