"""The platform's automation services for Python; see vrex.automation."""
