/*
 * Checks the matrix built from azimuth, dip and rake in degrees, then the way back from its axes
 * to the angles. The rows of the matrix are the axes: row 2 is the cross product of rows 0 and 1.
 * block_frame carries the same axes as columns, in another order and with one sign turned.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>

#include "gralven/core/rotation.h"

namespace gralven::core {
namespace {

void expect_rows(const Eigen::Matrix3d& m, const double (&rows)[3][3], double tol) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(m(i, j), rows[i][j], tol) << i << "," << j;
}

TEST(Rotation, KnownMatrices) {
  const double c30 = std::cos(30 * kDegToRad), s30 = std::sin(30 * kDegToRad);
  struct Case {
    Rotation r;
    double rows[3][3];
    double tol;
  };
  // The last case lists rows rounded to four decimals, hence its tolerance of 1e-4 instead of
  // 1e-15.
  const Case cases[] = {
      {{0, 0, 0}, {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}, 1e-15},
      {{90, 0, 0}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 1e-15},
      {{0, 30, 0}, {{0, c30, -s30}, {-1, 0, 0}, {0, s30, c30}}, 1e-15},
      {{0, 0, 30}, {{0, 1, 0}, {-c30, 0, s30}, {s30, 0, c30}}, 1e-15},
      {{30, 20, 10},
       {{0.4698, 0.8138, -0.3420}, {-0.8232, 0.5438, 0.1632}, {0.3188, 0.2049, 0.9254}},
       1e-4},
  };
  for (const auto& c : cases) expect_rows(rotation_matrix(c.r), c.rows, c.tol);
}

TEST(Rotation, RightHandedOrthonormal) {
  for (double az : {0.0, 33.0, 181.0, -45.0})
    for (double dip : {-60.0, 0.0, 25.0})
      for (double rake : {-20.0, 0.0, 75.0}) {
        const Eigen::Matrix3d m = rotation_matrix(az, dip, rake);
        EXPECT_TRUE((m * m.transpose()).isIdentity(1e-14));
        const Eigen::Vector3d minor = m.row(0).transpose().cross(m.row(1).transpose());
        EXPECT_TRUE(minor.isApprox(m.row(2).transpose(), 1e-14));
        const Eigen::Matrix3d f = block_frame({az, dip, rake});
        // At zero angles row 1 is (-1, 0, 0), so negating it makes the first column (1, 0, 0) and
        // the frame the identity.
        EXPECT_TRUE(f.col(0).isApprox(-m.row(1).transpose()));
        EXPECT_TRUE(f.col(1).isApprox(m.row(0).transpose()));
        EXPECT_TRUE(f.col(2).isApprox(m.row(2).transpose()));
      }
  EXPECT_TRUE(block_frame({0, 0, 0}).isIdentity(0.0));
}

TEST(Rotation, AnglesFromAxes) {
  struct Case {
    Rotation in, out;
  };
  // Azimuth and rake come back from 0 up to 360: -30 returns as 330 and -20 as 340.
  const Case cases[] = {
      {{30, 20, 10}, {30, 20, 10}},
      {{45, 60, -20}, {45, 60, 340}},
      {{-30, 10, 5}, {330, 10, 5}},
  };
  for (const auto& c : cases) {
    const Eigen::Matrix3d m = rotation_matrix(c.in);
    const Rotation r = angles_from_axes(m.row(0).transpose(), m.row(1).transpose());
    EXPECT_NEAR(r.azimuth, c.out.azimuth, 1e-9);
    EXPECT_NEAR(r.dip, c.out.dip, 1e-9);
    EXPECT_NEAR(r.rake, c.out.rake, 1e-9);
  }
  // An axis pointing straight down has no azimuth of its own; 0 is returned.
  const Rotation v = angles_from_axes({0, 0, -1}, {-1, 0, 0});
  EXPECT_EQ(v.azimuth, 0.0);
  EXPECT_DOUBLE_EQ(v.dip, 90.0);
  EXPECT_NEAR(v.rake, 0.0, 1e-12);
}

}  // namespace
}  // namespace gralven::core
