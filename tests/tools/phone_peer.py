#!/usr/bin/env python3
"""Example telephone numbers of every region from python3-phonenumbers, for
the differential tests of phone recognition.

Usage: phone_peer.py > output
Prints one line per region and number type with an example number:
  <international text>\t<country calling code>\t<national significant number>
The international text is the library's INTERNATIONAL format ("+44 20 7946
0958"); regions without examples are left out.
"""
import phonenumbers
from phonenumbers import PhoneNumberFormat, PhoneNumberType


def main():
    seen = set()
    types = (PhoneNumberType.FIXED_LINE, PhoneNumberType.MOBILE)
    for region in sorted(phonenumbers.SUPPORTED_REGIONS):
        for t in types:
            n = phonenumbers.example_number_for_type(region, t)
            if n is None:
                continue
            text = phonenumbers.format_number(n, PhoneNumberFormat.INTERNATIONAL)
            if text in seen:
                continue
            seen.add(text)
            nsn = phonenumbers.national_significant_number(n)
            print("%s\t%d\t%s" % (text, n.country_code, nsn))


if __name__ == "__main__":
    main()
