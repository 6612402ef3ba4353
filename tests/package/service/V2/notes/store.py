"""The notes that the service starts with."""

NOTES = ["first", "second"]
