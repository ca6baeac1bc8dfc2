#!/usr/bin/env python3
"""Builds encrypted verb instructions for the verb-client tests with the fake cloud's own verb
encryption (tests/fake_cloud/routes/verb_crypto.py, python3-cryptography), so the client's
decryption, check and inflation are tested against code that is not the service's.

Usage: make_verbs.py SPEC_FILE   (prints the result as JSON on stdout)

SPEC is a JSON object, one of:
  {"instructions": [VERB, ...]}  -> a JSON array of instruction objects
      VERB: {"password": "...", "text": "...",       the verb's plain text (gzip, then encrypt)
             "big": N,                                instead of text: a JSON text of N bytes
             "fractions": N,                          instead of text: an array of N times 0.1
             "source": "...",                         "SourceIdentifier" property
             "md5": "lower" | "missing",              spoil the "MD5" property
             "content": false}                        send the instruction without "content"
  {"password_blob": {"pass_phrase": "...", "init_vector": "...", "password": "..."}}
      -> {"hex": ...}: the password encrypted as the store keeps it (AES-128-CBC under the MD5
         of the service pass phrase, the initialisation vector's first 16 bytes, PKCS#7)
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fake_cloud", "routes"))
import verb_crypto  # noqa: E402


def instruction(verb):
    if "big" in verb:
        n = int(verb["big"])
        text = '{"fill":"' + "x" * max(0, n - 11) + '"}'
    elif "fractions" in verb:
        text = "[" + ",".join(["0.1"] * int(verb["fractions"])) + "]"
    else:
        text = verb["text"]
    props = {}
    if "source" in verb:
        props["SourceIdentifier"] = verb["source"]
    built, _ = verb_crypto.build_instruction(verb["password"], text, verb="apply",
                                             properties=props)
    spoil = verb.get("md5")
    if spoil == "lower":
        built["$properties"]["MD5"] = built["$properties"]["MD5"].lower()
    elif spoil == "missing":
        del built["$properties"]["MD5"]
    if verb.get("content", True) is False:
        del built["content"]
    return built


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        request = json.load(f)
    if "instructions" in request:
        out = [instruction(v) for v in request["instructions"]]
    else:
        p = request["password_blob"]
        cipher = verb_crypto.encrypt(p["pass_phrase"], p["password"].encode("utf-8"),
                                     md5=p["init_vector"])
        out = {"hex": cipher.hex()}
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
