"""Estimator classes and cross-validation results."""

__all__ = []
