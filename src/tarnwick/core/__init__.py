"""tarnwick.core"""
