"""tarnwick.endpoints"""
