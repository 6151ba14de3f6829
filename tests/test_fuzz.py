"""A short differential fuzzing run of `encrypt` (the long one: tools/fuzz_encrypt.py)."""
import unittest
import warnings

import fuzz
import loaded


class Differential(unittest.TestCase):
    def test_thousand_cases(self):
        encrypt = loaded.load().encrypt
        with warnings.catch_warnings():
            # Seeding with a list is refused either way; no warning is compared.
            warnings.simplefilter("ignore", DeprecationWarning)
            mismatches = fuzz.run(encrypt, 1000, seed=20261213)
        self.assertEqual(mismatches[:5], [])

    def test_the_comparison_sees_a_difference(self):
        def off_by_one(*args, **kwargs):
            result = fuzz.reference_call(*args, **kwargs)
            if result:
                result[0] ^= 1
            return result

        self.assertNotEqual(fuzz.run(off_by_one, 300, seed=1), [])


if __name__ == "__main__":
    unittest.main()
