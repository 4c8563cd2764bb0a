"""Binary PPM screenshots (as `import ... ppm:` writes them) for the wine scripts' screen readers."""


def parse_ppm(data):
    """(width, height, pixels) of an 8-bit binary PPM, or None when `data` is none."""
    fields, at = [], 0
    while len(fields) < 4:  # magic, width, height, maximum
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while end < len(data) and not data[end:end + 1].isspace():
            end += 1
        if end == at:
            return None
        fields.append(data[at:end])
        at = end
    if fields[0] != b"P6" or fields[3] != b"255":
        return None
    return int(fields[1]), int(fields[2]), data[at + 1:]
