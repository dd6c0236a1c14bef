#!/usr/bin/python3
"""Writes precision_personal.tsv: personal values made by libraries that know the formats
(python3-stdnum for identifiers with check digits, python3-phonenumbers for phone numbers),
for the precision report of bench_detection. Tab separated: stored PII type, source, value.

Run: /usr/bin/python3 bench/data/precision_personal.py > bench/data/precision_personal.tsv
"""
import random

import phonenumbers as pn
from phonenumbers import PhoneNumberFormat as F
from stdnum import iban, imei, luhn
from stdnum.au import abn
from stdnum.br import cpf
from stdnum.ca import sin
from stdnum.es import dni
from stdnum.gb import nhs
from stdnum.it import codicefiscale
from stdnum.nl import bsn
from stdnum.pl import pesel
from stdnum.us import rtn, ssn

rnd = random.Random(20261227)
PER_TYPE = 200


def digits(n):
    return "".join(rnd.choice("0123456789") for _ in range(n))


def sampled(valid, make, fmt=lambda v: v):
    out, tries = [], 0
    while len(out) < PER_TYPE and tries < 1000000:
        tries += 1
        v = make()
        if valid(v):
            out.append(fmt(v))
    return out


def card():
    body = rnd.choice(["4", "51", "52", "53", "54", "55"])
    body += digits(15 - len(body))
    return body + luhn.calc_check_digit(body)


def german_iban():
    bban = digits(18)
    return "DE" + iban.calc_check_digits("DE00" + bban) + bban


def letters(n):
    return "".join(rnd.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(n))


ROWS = [
    ("credit_card", "stdnum.luhn", sampled(lambda v: True, card)),
    ("credit_card", "stdnum.luhn", sampled(lambda v: True, card, lambda v: " ".join(v[i:i + 4] for i in range(0, 16, 4)))),
    ("iban", "stdnum.iban", sampled(iban.is_valid, german_iban)),
    ("iban", "stdnum.iban", sampled(iban.is_valid, german_iban, iban.format)),
    ("routing_number", "stdnum.us.rtn", sampled(rtn.is_valid, lambda: rnd.choice(["0", "1", "2", "3"]) + digits(8))),
    ("ssn", "stdnum.us.ssn", sampled(ssn.is_valid, lambda: digits(9), ssn.format)),
    ("sin", "stdnum.ca.sin", sampled(sin.is_valid, lambda: rnd.choice("1245679") + digits(8), sin.format)),
    ("medical_record", "stdnum.gb.nhs", sampled(nhs.is_valid, lambda: digits(10), nhs.format)),
    ("pesel", "stdnum.pl.pesel",
     sampled(pesel.is_valid, lambda: "%02d%02d%02d" % (rnd.randrange(100), rnd.randrange(1, 13), rnd.randrange(1, 29)) + digits(5))),
    ("abn", "stdnum.au.abn", sampled(abn.is_valid, lambda: rnd.choice("123456789") + digits(10), abn.format)),
    ("cpf", "stdnum.br.cpf", sampled(cpf.is_valid, lambda: digits(11), cpf.format)),
    ("tax_id", "stdnum.es.dni", sampled(dni.is_valid, lambda: digits(8) + rnd.choice("TRWAGMYFPDXBNJZSQVHLCKE"))),
    ("tax_id", "stdnum.it.codicefiscale",
     sampled(codicefiscale.is_valid,
             lambda: letters(6) + digits(2) + rnd.choice("ABCDEHLMPRST") + "%02d" % rnd.randrange(1, 29) + letters(1) + digits(3) + letters(1))),
    ("tax_id", "stdnum.nl.bsn", sampled(bsn.is_valid, lambda: digits(9), lambda v: v[:4] + "." + v[4:6] + "." + v[6:])),
    ("imei", "stdnum.imei", sampled(imei.is_valid, lambda: (lambda b: b + luhn.calc_check_digit(b))("35" + digits(12)))),
]

PHONE_REGIONS = ["GB", "DE", "FR", "AU", "JP", "CN", "BR", "MX", "KR", "IT", "ES", "NL", "PL", "TR", "SA", "AE",
                 "EG", "NG", "KE", "ZA", "PK", "BD", "TH", "VN", "ID", "PH", "TW", "NZ", "IE", "PT", "GR", "CZ",
                 "RO", "HU", "UA", "CO", "AR", "CL", "PE", "IR", "IQ", "MA", "GH", "ET", "TZ", "LK", "NP", "MM", "KH"]


def phones():
    out = []
    for region in PHONE_REGIONS:
        for number_type in (pn.PhoneNumberType.FIXED_LINE, pn.PhoneNumberType.MOBILE):
            example = pn.example_number_for_type(region, number_type)
            if example is None:
                continue
            base = str(example.national_number)
            found = 0
            for _ in range(200):
                if found == 2:
                    break
                candidate = pn.PhoneNumber(country_code=example.country_code,
                                           national_number=int(base[:-3] + digits(3)))
                if not pn.is_valid_number(candidate):
                    continue
                found += 1
                out.append(pn.format_number(candidate, F.INTERNATIONAL))
                out.append(pn.format_number(candidate, F.NATIONAL))
    return out


ROWS.append(("phone", "phonenumbers", phones()))

print("# Personal values for the precision report, tab separated: stored PII type, source, value.")
print("# Written by precision_personal.py; do not edit.")
for type_name, source, values in ROWS:
    for v in values:
        print("%s\t%s\t%s" % (type_name, source, v))
