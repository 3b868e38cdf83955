#!/usr/bin/env python3
"""Invoices of about 70 KB for the whole-run benchmark: version 3 of the bench package, each unique.

  bench_invoices.py FOLDER COUNT [FIRST]   writes invoice_NNNNNN.xml files into FOLDER

Each invoice has its own number, timestamp, patient (name, birth date, insurance number, address),
dates and amounts; its services are tariff lines as a practice bills them, enough of them to reach
the target size.
"""

import os
import sys

BENCH_PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench_package")
TARGET_BYTES = 70 * 1024

FAMILY = ("Muster", "Brunner", "Meier", "Keller", "Schmid", "Gerber", "Widmer", "Baumann", "Frei", "Huber",
          "Zürcher", "Rochat", "Favre", "Bianchi", "Moser", "Lüthi", "Steiner", "Aebi", "Graf", "Roth")
GIVEN = ("Anna", "Beat", "Claudia", "Daniel", "Elisabeth", "Fritz", "Gabriela", "Hans", "Irène", "Jürg",
         "Karin", "Lukas", "Monika", "Niklaus", "Olivia", "Peter", "Regula", "Stefan", "Ursula", "Walter")
STREETS = ("Bahnhofstrasse", "Dorfstrasse", "Hauptgasse", "Kirchweg", "Seestrasse", "Rue du Lac",
           "Via Cantonale", "Schulhausstrasse", "Lindenweg", "Gartenstrasse")
CITIES = (("8001", "Zürich"), ("3011", "Bern"), ("4051", "Basel"), ("6003", "Luzern"), ("9000", "St. Gallen"),
          ("1003", "Lausanne"), ("6900", "Lugano"), ("7000", "Chur"), ("2502", "Biel/Bienne"), ("8400", "Winterthur"))
# Tariff lines: code, text, medical and technical tax points.
TARIFF = (
    ("00.0010", "Konsultation, erste 5 Min. (Grundkonsultation)", "9.57", "8.19"),
    ("00.0020", "+ Konsultation, jede weiteren 5 Min. (Konsultationszuschlag)", "9.57", "8.19"),
    ("00.0030", "+ Konsultation, letzte 5 Min. (Konsultationszuschlag)", "4.79", "4.10"),
    ("00.0140", "Ärztliche Leistung in Abwesenheit des Patienten, pro 5 Min.", "9.57", "8.19"),
    ("00.0415", "Kleine Untersuchung durch den Facharzt für Grundversorgung", "9.57", "8.19"),
    ("00.0510", "Besondere Beratung durch den Facharzt, pro 5 Min.", "9.57", "8.19"),
    ("00.1370", "Bericht an Versicherer, pro 5 Min.", "9.57", "2.49"),
    ("02.0010", "Psychotherapeutische Behandlung, pro 5 Min.", "12.14", "6.90"),
    ("35.0010", "Wundversorgung, kleiner Verband", "5.42", "11.13"),
    ("39.0020", "Röntgen Thorax, zwei Ebenen", "13.45", "55.71"),
)


def service(number, record, date):
    code, text, mt, tt = TARIFF[(number + record) % len(TARIFF)]
    quantity = 1 + (number * 7 + record) % 3
    factor = "0.%02d" % (80 + (number + record * 3) % 20)
    amount_mt = float(mt) * float(factor) * quantity
    amount_tt = float(tt) * float(factor) * quantity
    remark = ' remark="Nachkontrolle vereinbart, Patient %d"' % number if record % 9 == 0 else ""
    line = ('    <inv:service record_id="%d" tariff_type="001" code="%s" %ssession="%d" '
            'quantity="%d" date_begin="%s" provider_id="7601000000127" responsible_id="7601000000127" '
            'billing_role="both" unit_mt="%s" unit_factor_mt="%s" amount_mt="%.2f" unit_tt="%s" '
            'unit_factor_tt="%s" amount_tt="%.2f" amount="%.2f" vat_rate="0.00" obligation="true"%s>%s</inv:service>\n'
            % (record, code, ('ref_code="%s" ' % TARIFF[0][0]) if record > 1 else "", 1 + record // 12, quantity, date, mt, factor,
               amount_mt, tt, factor, amount_tt, amount_mt + amount_tt, remark, text))
    return line, amount_mt + amount_tt


def invoice_text(number, target=TARGET_BYTES):
    """The invoice with this number, about target bytes long."""
    family, given = FAMILY[number % len(FAMILY)], GIVEN[(number // len(FAMILY)) % len(GIVEN)]
    zip_code, city = CITIES[number % len(CITIES)]
    month, day = 1 + number % 12, 1 + number % 28
    head = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<inv:request xmlns:inv="urn:zelvik:bench:invoice:v3" language="de">\n')
    parties = ('  <inv:biller ean="7601000000110" zsr="Z654321" esr="01-162-8">\n'
               '    <inv:company>Praxis Dr. med. Muster</inv:company><inv:street>Spitalgasse 4</inv:street>'
               '<inv:zip>3011</inv:zip><inv:city>Bern</inv:city>\n  </inv:biller>\n'
               '  <inv:provider ean="7601000000127" zsr="Z654321"/>\n'
               '  <inv:insurance ean="76%011d"><inv:company>Krankenkasse %d</inv:company></inv:insurance>\n'
               '  <inv:patient gender="%s">\n'
               '    <inv:family_name>%s-%d</inv:family_name>\n'
               '    <inv:given_name>%s</inv:given_name>\n'
               '    <inv:birthdate>19%02d-%02d-%02d</inv:birthdate>\n'
               '    <inv:ssn>756.%04d.%04d.%02d</inv:ssn>\n'
               '    <inv:street>%s %d</inv:street>\n'
               '    <inv:zip>%s</inv:zip>\n'
               '    <inv:city>%s</inv:city>\n'
               '  </inv:patient>\n') % (
        10000000000 + number % 97, number % 97, "female" if number % 2 else "male", family, number, given,
        30 + number % 60, month, day, number % 10000, (number * 37) % 10000, number % 100,
        STREETS[number % len(STREETS)], 1 + number % 120, zip_code, city)
    date = "2024-%02d-%02d" % (month, day)
    lines, total = [], 0.0
    size = len(head) + len(parties) + 200
    record = 0
    while size < target:
        record += 1
        line, amount = service(number, record, date)
        lines.append(line)
        total += amount
        size += len(line.encode("utf-8"))
    invoice = ('  <inv:invoice id="R-9%06d" timestamp="%d" amount="%.2f" amount_due="%.2f" date_begin="%s" '
               'date_end="%s"/>\n') % (number, 1718000000 + number, total, total, date, date)
    return (head + invoice + parties + '  <inv:services>\n' + "".join(lines) + '  </inv:services>\n'
            '</inv:request>\n')


def write_invoices(folder, count, first=1):
    names = []
    for number in range(first, first + count):
        name = "invoice_%06d.xml" % number
        with open(os.path.join(folder, name), "w", encoding="utf-8") as out:
            out.write(invoice_text(number))
        names.append(name)
    return names


if __name__ == "__main__":
    if "-h" in sys.argv[1:] or "--help" in sys.argv[1:]:
        print(__doc__)
        sys.exit(0)
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    write_invoices(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 1)
