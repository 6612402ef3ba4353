"""The notes service's own package."""
