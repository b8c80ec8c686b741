"""tarnwick.format"""
