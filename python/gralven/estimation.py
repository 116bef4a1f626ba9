"""Estimator classes and cross-validation results."""

import math

import numpy as np

__all__ = ["IndicatorCrossValidation", "CategoricalCrossValidation"]


def _nan_mean(values):
    values = values[~np.isnan(values)]
    return float(values.mean()) if values.size else math.nan


class IndicatorCrossValidation:
    """Cross-validated conditional distributions at the fitted samples.

    Attributes
    ----------
    values : ndarray (n,)
        The samples' own values.
    mean, variance : ndarray (n,)
        E-type mean and variance of each sample's re-estimated distribution.
    thresholds : list of float
    cdf : ndarray (n, k)
        Corrected cumulative probabilities at the thresholds.
    probability : ndarray (n,)
        The re-estimated cumulative probability at the sample's own value;
        NaN where the sample was not re-estimated.
    """

    def __init__(self, values, mean, variance, thresholds, cdf, probability):
        self.values = np.asarray(values, dtype=float)
        self.mean = np.asarray(mean, dtype=float)
        self.variance = np.asarray(variance, dtype=float)
        self.thresholds = [float(t) for t in thresholds]
        self.cdf = np.asarray(cdf, dtype=float)
        self.probability = np.asarray(probability, dtype=float)

    @property
    def errors(self):
        """E-type mean minus the sample's value (NaN where unestimated)."""
        return self.mean - self.values

    @property
    def mean_error(self):
        return _nan_mean(self.errors)

    @property
    def rmse(self):
        return math.sqrt(_nan_mean(self.errors**2))

    def indicator_errors(self):
        """(n, k) re-estimated cdf minus the samples' indicators 1[z <= t]."""
        indicators = (self.values[:, None] <= np.asarray(self.thresholds)[None, :]).astype(float)
        return self.cdf - indicators

    def accuracy(self, levels=None):
        """For each probability level p, the share of estimated samples whose
        value falls in the symmetric p-probability interval of their own
        distribution; a distribution is accurate where the share is >= p."""
        if levels is None:
            levels = np.linspace(0.05, 0.95, 19)
        levels = np.asarray(levels, dtype=float)
        p = self.probability[~np.isnan(self.probability)]
        if p.size == 0:
            return levels, np.full(levels.shape, math.nan)
        inside = np.abs(p[None, :] - 0.5) <= levels[:, None] / 2.0
        return levels, inside.mean(axis=1)

    def __len__(self):
        return len(self.values)

    def __repr__(self):
        estimated = int(np.count_nonzero(~np.isnan(self.probability)))
        return (
            f"IndicatorCrossValidation(samples={len(self.values)}, estimated={estimated}, "
            f"thresholds={len(self.thresholds)}, mean_error={self.mean_error!r}, "
            f"rmse={self.rmse!r})"
        )


class CategoricalCrossValidation:
    """Cross-validated category probabilities at the fitted samples.

    Attributes
    ----------
    values : ndarray (n,)
        The samples' own category codes.
    probabilities : ndarray (n, k)
        Re-estimated probability of each category; NaN rows where a sample
        was not re-estimated.
    names : list of str
        Category names in code order.
    """

    def __init__(self, values, probabilities, names):
        self.values = np.asarray(values, dtype=float)
        self.probabilities = np.asarray(probabilities, dtype=float)
        self.names = [str(n) for n in names]

    @property
    def estimated(self):
        """True where the sample was re-estimated."""
        if self.probabilities.shape[1] == 0:
            return np.zeros(len(self.values), dtype=bool)
        return ~np.isnan(self.probabilities).any(axis=1)

    @property
    def predicted(self):
        """The most probable code (ties to the lowest), NaN where unestimated."""
        out = np.full(len(self.values), math.nan)
        ok = self.estimated
        if ok.any():
            out[ok] = np.argmax(self.probabilities[ok], axis=1)
        return out

    @property
    def accuracy(self):
        """Share of the re-estimated samples whose most probable category is theirs."""
        ok = self.estimated
        if not ok.any():
            return math.nan
        return float(np.mean(self.predicted[ok] == self.values[ok]))

    @property
    def brier(self):
        """Mean squared difference between the probabilities and the indicators."""
        ok = self.estimated
        if not ok.any():
            return math.nan
        k = self.probabilities.shape[1]
        codes = self.values[ok].astype(int)
        indicators = np.zeros((codes.size, k))
        inside = (codes >= 0) & (codes < k)
        indicators[np.nonzero(inside)[0], codes[inside]] = 1.0
        return float(np.mean(((self.probabilities[ok] - indicators) ** 2).sum(axis=1)))

    def confusion(self):
        """(k, k) counts: row the true category, column the most probable one."""
        k = self.probabilities.shape[1]
        out = np.zeros((k, k), dtype=np.int64)
        ok = self.estimated
        for true, pred in zip(self.values[ok].astype(int), self.predicted[ok].astype(int)):
            if 0 <= true < k:
                out[true, pred] += 1
        return out

    def __len__(self):
        return len(self.values)

    def __repr__(self):
        return (
            f"CategoricalCrossValidation(samples={len(self.values)}, "
            f"categories={self.names!r}, accuracy={self.accuracy!r})"
        )
