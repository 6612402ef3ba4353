"""The application of the stack tests: Debian's own python3-cryptography, python3-requests,
python3-numpy and python3-lxml, used as servers use them, with a report of what the process mapped
and of what host programs that it starts make of their environment.

    server_cli.py check URL    runs every check, prints a "name: value" line for each and exits 0
                               (URL: an HTTPS address whose authority the host's store holds)
"""

import locale
import os
import shutil
import subprocess
import sys
import warnings


def cryptography_checks():
    from cryptography.fernet import Fernet
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    key = Fernet.generate_key()
    signing = Ed25519PrivateKey.generate()
    signature = signing.sign(b"message")
    signing.public_key().verify(signature, b"message")
    # Blowfish is one of OpenSSL's legacy provider's ciphers.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        encryptor = Cipher(algorithms.Blowfish(b"k" * 16), modes.CBC(b"i" * 8)).encryptor()
    return {
        "fernet": Fernet(key).decrypt(Fernet(key).encrypt(b"secret")).decode(),
        "ed25519": len(signature),
        "blowfish": len(encryptor.update(b"8 bytes!") + encryptor.finalize()),
    }


def numpy_checks():
    import numpy

    solution = numpy.linalg.solve(numpy.array([[3.0, 1.0], [1.0, 2.0]]), numpy.array([9.0, 8.0]))
    return {"solve": [round(float(value), 6) for value in solution]}


def lxml_checks():
    from lxml import etree

    plain = etree.fromstring(b"<servers><server name='a'/><server name='b'/></servers>")
    # EBCDIC comes only from the C library's iconv modules.
    ebcdic = etree.fromstring("<?xml version='1.0' encoding='EBCDIC-US'?><a><b>ebcdic</b></a>".encode("cp037"))
    return {"xpath": plain.xpath("/servers/server/@name"), "ebcdic": ebcdic.xpath("string(/a/b)")}


def requests_checks(url):
    import certifi
    import requests

    return {"status": requests.get(url, timeout=30).status_code, "certifi": certifi.where()}


def urllib3_checks(url):
    import urllib3

    # Used directly, with no trust store given: its pools' own default.
    try:
        return {"status": urllib3.PoolManager().request("GET", url, timeout=30, retries=False).status}
    except urllib3.exceptions.HTTPError as error:
        return {"status": f"failed: {error!r}"}


def host_programs():
    """What the root's own programs do when the server starts them with its environment."""
    ran = {}
    iconv = shutil.which("iconv")
    if iconv:
        done = subprocess.run([iconv, "-f", "UTF-8", "-t", "EBCDIC-US"], input=b"ebcdic", capture_output=True)
        ran["iconv"] = {"status": done.returncode, "output": done.stdout.hex(),
                        "errors": done.stderr.decode().strip()}
    openssl = shutil.which("openssl")
    if openssl:
        done = subprocess.run([openssl, "version"], capture_output=True)
        ran["openssl"] = {"status": done.returncode, "output": done.stdout.decode().strip(),
                          "errors": done.stderr.decode().strip()}
    return ran


def locale_check():
    """The locale of the environment, from the host's locale data (Debian 11's is of an older C
    library than the package's); a host without any has none to give."""
    try:
        return f"{locale.setlocale(locale.LC_ALL, '')} {locale.nl_langinfo(locale.CODESET)}"
    except locale.Error as error:
        return f"unavailable: {error}"


def mapped_objects():
    found = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and ".so" in os.path.basename(fields[5].strip()):
                found.add(fields[5].strip())
    return sorted(found)


def write_lines(prefix, values):
    for name, value in values.items():
        if isinstance(value, dict):
            write_lines(f"{prefix}{name}.", value)
        else:
            print(f"{prefix}{name}: {value}")


def main(arguments):
    if len(arguments) != 2 or arguments[0] != "check":
        print("usage: server_cli.py check URL", file=sys.stderr)
        return 2
    write_lines("", {
        "cryptography": cryptography_checks(),
        "numpy": numpy_checks(),
        "lxml": lxml_checks(),
        "requests": requests_checks(arguments[1]),
        "urllib3": urllib3_checks(arguments[1]),
        "host": host_programs(),
        "locale": locale_check(),
        "exe": os.readlink("/proc/self/exe"),
    })
    for path in mapped_objects():
        print(f"mapped: {path}")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
