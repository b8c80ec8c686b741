"""tarnwick.analysis"""
