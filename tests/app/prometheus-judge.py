#!/usr/bin/python3
# Reads a scrape of the gateway's monitoring document with Debian's
# Prometheus client parser and prints one line per sample: its name, then
# each label as name=value (sorted), then its value, separated by tabs.
# Fails when a line is not in the text format, or when the number of
# samples differs from the number of sample lines (a line the parser
# skipped or merged).
import sys

from prometheus_client.parser import text_string_to_metric_families

text = open(sys.argv[1], encoding="utf-8").read()
samples = []
for family in text_string_to_metric_families(text):
    if not family.documentation or family.type not in ("counter", "gauge"):
        sys.exit("family %s without help or with type %s" % (family.name, family.type))
    for sample in family.samples:
        samples.append(sample)
lines = [line for line in text.splitlines() if line and not line.startswith("#")]
if len(lines) != len(samples):
    sys.exit("%d sample lines, %d samples parsed" % (len(lines), len(samples)))
for sample in samples:
    labels = "".join("\t%s=%s" % (k, v) for k, v in sorted(sample.labels.items()))
    print("%s%s\t%r" % (sample.name, labels, sample.value))
