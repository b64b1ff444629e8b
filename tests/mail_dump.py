"""Reads the mails a sendmail stand-in stored and prints each as JSON:
its recipients, decoded subject, and its attachment's name and bytes
(base64), as a mail program would see them."""
import base64
import email
import email.header
import email.policy
import json
import sys

mails = []
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        raw = f.read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    raw_subject = msg.get("Subject", failobj="")
    parts = [p for p in msg.iter_attachments()]
    mails.append({
        "to": [a.addr_spec for a in msg["To"].addresses],
        "subject": str(raw_subject),
        "headersAscii": all(b < 128 for b in raw.split(b"\n\n", 1)[0]),
        "multipart": msg.get_content_type(),
        "attachments": [{"name": p.get_filename(), "type": p.get_content_type(),
                         "encoding": p["Content-Transfer-Encoding"],
                         "data": base64.b64encode(p.get_payload(decode=True)).decode()} for p in parts],
        "body": msg.get_body(preferencelist=("plain",)).get_content(),
    })
json.dump(mails, sys.stdout, ensure_ascii=False)
