"""What the run record tests share: the settings hive they write."""


def hive_text(values):
    lines = ["Windows Registry Editor Version 5.00", "",
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin]"]
    for name, value in values.items():
        if isinstance(value, str):
            lines.append('"%s"="%s"' % (name, value))
        else:
            lines.append('"%s"=dword:%08x' % (name, value & 0xFFFFFFFF))
    return "\n".join(lines) + "\n"


def settings_with(defaults, overrides):
    values = {
        "NumberOfThreads": 2, "ShowDefectList": 1, "DebugOutput": 0, "SameSectorIo": 0,
        "DriveToTest": "./disk.img", "ShowCacheSpeed": 1, "NumberOfIoRequests": 130,
        "SoftwareIo": 0, "SingleStepInKBytes": 1024,
    }
    values.update(defaults)
    values.update(overrides)
    return values
